// Notifications through org.freedesktop.Notifications. The call is asynchronous with a bounded
// wait; its answer, the notification's id, is what the next notice replaces.
#include <gio/gio.h>

#include <memory>

#include "shell/notify.h"

namespace shell {

namespace {

constexpr int kCallLimitMs = 3000;

class FreedesktopNotifier : public Notifier {
 public:
  FreedesktopNotifier() : last_(std::make_shared<guint32>(0)) {}
  ~FreedesktopNotifier() override {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  void Show(const std::string& title, const std::string& body) override {
    if (bus_ == nullptr) {
      GError* err = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (bus_ == nullptr) {
        g_clear_error(&err);
        return;
      }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quorvantis"));
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Quorvantis", *last_, "network-vpn",
                                   title.c_str(), body.c_str(), nullptr, &hints, -1);
    // The answer may come after this notifier is gone: it holds its own share of the id.
    auto* slot = new std::shared_ptr<guint32>(last_);
    g_dbus_connection_call(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::shared_ptr<guint32>> id(static_cast<std::shared_ptr<guint32>*>(p));
          GError* err = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (r == nullptr) {
            g_clear_error(&err);
            return;
          }
          g_variant_get(r, "(u)", id->get());
          g_variant_unref(r);
        },
        slot);
  }

 private:
  GDBusConnection* bus_ = nullptr;
  std::shared_ptr<guint32> last_;
};

}  // namespace

std::unique_ptr<Notifier> Notifier::Create() { return std::make_unique<FreedesktopNotifier>(); }

}  // namespace shell
