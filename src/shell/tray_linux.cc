// The Linux indicator: a StatusNotifierItem on the session bus through the Ayatana AppIndicator
// library, with a GTK menu that the library exports over dbusmenu. The icons are written as SVG
// files into a private folder (0700) that the tray host reads through the item's icon path; the
// folder goes with the indicator.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "shell/tray.h"

namespace shell {

namespace {

// Both writeIcons and removeIcons walk this list, so a new state must be added here too, or its
// drawing never reaches the icon folder.
constexpr TrayIcon kIcons[] = {TrayIcon::disconnected, TrayIcon::connecting, TrayIcon::protectedOn,
                               TrayIcon::trouble};

// Whether a tray host watches for items now. Bounded: a bus that does not answer counts as none.
bool watcherPresent() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  // Asks the bus itself whether the watcher's name is owned, which does not start a watcher; the
  // call waits at most 1000 ms.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
  g_object_unref(bus);
  if (r == nullptr) {
    g_clear_error(&err);
    return false;
  }
  // The "b" format writes a gboolean, which is as wide as an int, so a C++ bool would be too small
  // here.
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned != FALSE;
}

// A private folder with the four icons; empty when it cannot be made.
std::string writeIcons() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : g_get_tmp_dir();
  std::string dir = base + "/quorvantis-tray-XXXXXX";
  // mkdtemp replaces the six X characters in place, so from here on dir holds the real name of the
  // new 0700 folder.
  if (mkdtemp(dir.data()) == nullptr) return "";
  for (TrayIcon icon : kIcons) {
    std::ofstream f(dir + "/" + std::string(trayIconName(icon)) + ".svg", std::ios::binary);
    f << trayIconSVG(icon);
  }
  return dir;
}

// An empty name means writeIcons made no folder; without the early return the paths would point
// into the root folder. rmdir removes only an empty folder, hence the files go first.
void removeIcons(const std::string& dir) {
  if (dir.empty()) return;
  for (TrayIcon icon : kIcons)
    ::unlink((dir + "/" + std::string(trayIconName(icon)) + ".svg").c_str());
  ::rmdir(dir.c_str());
}

// GTK and the indicator keep raw pointers to this object and to its actions_, so it must stay at
// one address for as long as they can call back.
class LinuxTray : public Tray {
 public:
  LinuxTray(const TrayView& view, Actions actions) : actions_(std::move(actions)) {
    iconDir_ = writeIcons();
    hosted_ = watcherPresent();
    menu_ = GTK_MENU(gtk_menu_new());
    // Takes a reference of our own, which the destructor gives back after destroying the widget.
    g_object_ref_sink(menu_);
    state_ = addItem(nullptr);
    gtk_widget_set_sensitive(state_, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    toggle_ = addItem(&actions_.toggle);
    server_ = addItem(nullptr);
    gtk_widget_set_sensitive(server_, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    show_ = addItem(&actions_.show);
    quit_ = addItem(&actions_.quit);
    // Shows every item, the server line included, so it has to run before Update, which hides that
    // line when its text is empty.
    gtk_widget_show_all(GTK_WIDGET(menu_));

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    indicator_ = app_indicator_new("quorvantis", std::string(trayIconName(view.icon)).c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!iconDir_.empty()) app_indicator_set_icon_theme_path(indicator_, iconDir_.c_str());
    app_indicator_set_menu(indicator_, menu_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // From here on the signal keeps hosted_ current; watcherPresent only supplied the starting
    // value. The plus sign turns the lambda into a plain function pointer, which the G_CALLBACK
    // cast needs.
    g_signal_connect(indicator_, "connection-changed",
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer p) {
                       static_cast<LinuxTray*>(p)->hosted_ = connected != FALSE;
                     }),
                     this);
    Update(view);
  }

  // The signal handler goes first, so that nothing done during the teardown can call back into
  // this object. The icon files go last, once the indicator that names their folder has been let
  // go.
  ~LinuxTray() override {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
    removeIcons(iconDir_);
  }

  void Update(const TrayView& v) override {
    // An unchanged view costs no calls to the library. On the constructor's call shown_ is still
    // null, so the first view is applied even if it equals a default one.
    if (shown_ && v == *shown_) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(state_), v.stateLine.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(toggle_), v.toggle.c_str());
    gtk_widget_set_sensitive(toggle_, v.toggleEnabled ? TRUE : FALSE);
    gtk_menu_item_set_label(GTK_MENU_ITEM(server_), v.server.c_str());
    gtk_widget_set_visible(server_, v.server.empty() ? FALSE : TRUE);
    gtk_menu_item_set_label(GTK_MENU_ITEM(show_), v.show.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(quit_), v.quit.c_str());
    app_indicator_set_title(indicator_, v.title.c_str());
    // With the title "App" and the state line "Connected" this gives "App: Connected", the text
    // that accompanies the icon.
    std::string description = v.title + ": " + v.stateLine;
    app_indicator_set_icon_full(indicator_, std::string(trayIconName(v.icon)).c_str(),
                                description.c_str());
    shown_ = std::make_unique<TrayView>(v);
  }

  bool Hosted() const override { return hosted_; }

 private:
  // A null action makes a line without a handler, as for the state and the server. Otherwise the
  // handler gets the address of a member of actions_, not a copy, and skips an empty function,
  // which would throw if called.
  GtkWidget* addItem(std::function<void()>* action) {
    GtkWidget* item = gtk_menu_item_new_with_label("");
    if (action != nullptr) {
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                         auto* fn = static_cast<std::function<void()>*>(p);
                         if (*fn) (*fn)();
                       }),
                       action);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    return item;
  }

  Actions actions_;
  std::string iconDir_;
  bool hosted_ = false;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  GtkWidget *state_ = nullptr, *toggle_ = nullptr, *server_ = nullptr, *show_ = nullptr,
            *quit_ = nullptr;
  std::unique_ptr<TrayView> shown_;
};

}  // namespace

// Gives an indicator even when no tray host is present; Hosted() then tells the caller so.
std::unique_ptr<Tray> Tray::Create(const TrayView& view, Actions actions) {
  return std::make_unique<LinuxTray>(view, std::move(actions));
}

}  // namespace shell
