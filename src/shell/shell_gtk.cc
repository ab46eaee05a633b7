// The Linux shell: GTK 3 and WebKitGTK 4.1. The page is served from the embedded assets under the
// scheme "app"; page calls arrive as script messages, run on worker threads and are settled by
// evaluating a script on the main thread.
//
// Rendering and memory: the environment the webview's processes start with is set in Run, before
// the toolkit starts (webview_environment.h says what and why); programs started for the user
// (the browser for a link) get the environment as it was.
// Running as root: WebKitGTK's web-process sandbox (bubblewrap) is off by default in the 4.1 API
// and stays off here; no other step is needed as root. Without a session bus GTK only warns that
// the accessibility bus is missing; nothing in the shell needs D-Bus (the single-instance check
// uses a Unix socket).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/accelerator.h"
#include "shell/bridge_script.h"
#include "shell/languages.h"
#include "shell/notify.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/webview_environment.h"

namespace shell {

namespace {

// The variables Run set for the webview alone (the user had not set them).
std::vector<std::string>& webviewOnlyVariables() {
  static std::vector<std::string> names;
  return names;
}

constexpr char kScheme[] = "app";
constexpr char kStartURL[] = "app://localhost/";
// Page calls still running when the loop ends get this long, counted from the loop's end and
// shared with the shut-down hook, before they are abandoned.
constexpr auto kWorkerDrain = std::chrono::seconds(4);

// Runs fn on the main thread at its next turn; fn is dropped unrun if the loop never turns again.
void postMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool externalURL(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

// Worker threads: page calls, menu clicks. Counted so Run can wait for them before returning.
// The count lives apart from the shell: a call abandoned at quit still drops it after Run is gone.
class Workers {
 public:
  void Spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(c_->mu);
      ++c_->running;
    }
    std::thread([c = c_, fn = std::move(fn)]() mutable {
      {
        auto run = std::move(fn);  // released before the count drops, so nothing outlives Drain
        run();
      }
      std::lock_guard lock(c->mu);
      if (--c->running == 0) c->idle.notify_all();
    }).detach();
  }
  bool Drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(c_->mu);
    return c_->idle.wait_until(lock, deadline, [this] { return c_->running == 0; });
  }

 private:
  struct Count {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<Count> c_ = std::make_shared<Count>();
};

class GtkShell;

class GtkContext : public Context {
 public:
  explicit GtkContext(GtkShell* shell) : shell_(shell) {}
  void Quit() override;
  void OpenURL(const std::string& url) override;
  void SetTray(const TrayView& view) override;
  void Notify(const std::string& title, const std::string& body) override;
  bool WindowFocused() override;
  void ShowWindow() override;

 private:
  GtkShell* shell_;
};

// Everything of one run. Lives on Run's stack; the only objects that may outlive the loop are the
// Workers (drained before Run returns) and idle callbacks, which check `view_` first.
class GtkShell {
 public:
  explicit GtkShell(const Options& o) : o_(o), ctx_(this) {
    for (const auto& b : o_.bind) ops_[b.name] = b.call;
  }

  base::Status Run();

  // Main thread only.
  void RequestQuit();
  void OpenURLOnMain(const std::string& url);
  void Show();
  void SetTrayOnMain(const TrayView& view);
  void NotifyOnMain(const std::string& title, const std::string& body);
  bool focused() const { return focused_.load(); }

 private:
  // The window and what it holds, each built by its own step (BuildWindow puts them together).
  void BuildWindow();
  GtkWidget* BuildToplevel(const GdkRGBA& bg);
  GtkWidget* BuildMenu(GtkAccelGroup* accel);
  void ServePageScheme();
  WebKitUserContentManager* BuildBridge();
  WebKitWebView* BuildView(const GdkRGBA& bg);
  void OnCall(const std::string& text);
  void OnDrag();
  bool FromAppPage() const;
  void Settle(const std::string& script);

  static void ServeAsset(WebKitURISchemeRequest* req, gpointer self);
  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                               gpointer self);

  const Options& o_;
  GtkContext ctx_;
  std::map<std::string, Operation> ops_;
  Workers workers_;
  std::unique_ptr<Tray> tray_;  // main thread; null without Options::tray
  std::unique_ptr<Notifier> notifier_;
  std::atomic<bool> focused_{false};
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // null once the window is gone
  bool quitting_ = false;
  // The last button press in the page, which a drag request from the page refers to.
  struct Press {
    guint button = 0;
    gdouble x = 0, y = 0;
    guint32 time = 0;
    bool valid = false;
  } press_;
};

void GtkContext::Quit() {
  postMain([s = shell_] { s->RequestQuit(); });
}

void GtkContext::OpenURL(const std::string& url) {
  postMain([s = shell_, url] { s->OpenURLOnMain(url); });
}

void GtkContext::SetTray(const TrayView& view) {
  postMain([s = shell_, view] { s->SetTrayOnMain(view); });
}

void GtkContext::Notify(const std::string& title, const std::string& body) {
  postMain([s = shell_, title, body] { s->NotifyOnMain(title, body); });
}

bool GtkContext::WindowFocused() { return shell_->focused(); }

void GtkContext::ShowWindow() {
  postMain([s = shell_] { s->Show(); });
}

void GtkShell::SetTrayOnMain(const TrayView& view) {
  if (tray_ != nullptr && !quitting_) tray_->Update(view);
}

void GtkShell::NotifyOnMain(const std::string& title, const std::string& body) {
  if (quitting_) return;
  if (notifier_ == nullptr) notifier_ = Notifier::Create();
  notifier_->Show(title, body);
}

void GtkShell::RequestQuit() {
  if (quitting_) return;
  if (o_.onBeforeClose && o_.onBeforeClose(ctx_)) return;
  quitting_ = true;
  gtk_main_quit();
}

void GtkShell::OpenURLOnMain(const std::string& url) {
  // The page only ever asks for the service's web pages; other schemes would hand local files
  // or programs to whatever handles them.
  if (!externalURL(url)) return;
  GdkDisplay* display =
      window_ != nullptr ? gtk_widget_get_display(window_) : gdk_display_get_default();
  GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(display);
  for (const auto& name : webviewOnlyVariables()) {
    g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(launch), name.c_str());
  }
  GError* err = nullptr;
  g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(launch), &err);
  if (err != nullptr) g_error_free(err);
  g_object_unref(launch);
}

void GtkShell::Show() {
  if (window_ == nullptr) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::ServeAsset(WebKitURISchemeRequest* req, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  const Asset* a = findAsset(s->o_.assets, webkit_uri_scheme_request_get_path(req));
  if (a == nullptr) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                              webkit_uri_scheme_request_get_path(req));
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The bytes are static; the stream does not own them.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      a->data.data(), static_cast<gssize>(a->data.size()), nullptr);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(a->data.size()));
  std::string type(mimeType(a->path));
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

gboolean GtkShell::DecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                gpointer self) {
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      uri.rfind(std::string(kScheme) + "://", 0) == 0) {
    return FALSE;
  }
  webkit_policy_decision_ignore(d);
  static_cast<GtkShell*>(self)->OpenURLOnMain(uri);
  return TRUE;
}

void GtkShell::Settle(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// WebKitGTK does not say which frame posted a message. The bridge is injected into the main
// frame only and the navigation policy keeps every frame on the app's scheme, so the check is
// that the main frame shows the app's page.
bool GtkShell::FromAppPage() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && fromAppPage(true, uri);
}

void GtkShell::OnCall(const std::string& text) {
  if (!FromAppPage()) return;
  auto call = parsePageCall(text);
  if (!call) return;  // not from the bridge: there is no promise to settle
  auto it = ops_.find(call->op);
  if (it == ops_.end()) {
    Settle(rejectScript(call->id, "unknown operation " + call->op));
    return;
  }
  workers_.Spawn([this, op = it->second, c = std::move(*call)] {
    auto r = op(c.args);
    std::string script = r ? resolveScript(c.id, *r) : rejectScript(c.id, r.error().message());
    postMain([this, script = std::move(script)] { Settle(script); });
  });
}

void GtkShell::OnDrag() {
  if (!press_.valid || window_ == nullptr || !FromAppPage()) return;
  press_.valid = false;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button),
                             static_cast<gint>(press_.x), static_cast<gint>(press_.y), press_.time);
}

GtkWidget* GtkShell::BuildMenu(GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  auto addItem = [&](GtkWidget* menu, const std::string& label, const std::string& accelerator,
                     std::function<void()> onMain) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    guint key = 0;
    GdkModifierType mods{};
    if (auto gtkAccel = gtkAccelerator(accelerator); !gtkAccel.empty()) {
      gtk_accelerator_parse(gtkAccel.c_str(), &key, &mods);
    }
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    auto* heap = new std::function<void()>(std::move(onMain));
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
        heap, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  for (const auto& sub : o_.menu) {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* top = gtk_menu_item_new_with_label(sub.editRole ? "Edit" : sub.title.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    if (sub.editRole) {
      for (const auto& e : editActions()) {
        std::string command = e.command;
        addItem(menu, e.label, e.accelerator, [this, command] {
          if (view_ != nullptr) webkit_web_view_execute_editing_command(view_, command.c_str());
        });
      }
      continue;
    }
    for (const auto& item : sub.items) {
      auto onClick = item.onClick;
      addItem(menu, item.label, item.accelerator, [this, onClick] {
        if (onClick) workers_.Spawn(onClick);
      });
    }
  }
  return bar;
}

// The page's background colour, so the window shows no flash of another colour before it paints.
GdkRGBA backgroundOf(const Options& o) {
  return GdkRGBA{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0,
                 o.background.a / 255.0};
}

// Switches off what the page never uses; each costs memory in the web process when on.
void trimWebSettings(WebKitSettings* settings) {
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Local storage stays: the page keeps its language choice there.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  // The page is painted without compositing: it has no layers that need it, and compositing in
  // software keeps a buffer per layer.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

GtkWidget* GtkShell::BuildToplevel(const GdkRGBA& bg) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o_.width, o_.height);
  GdkGeometry hints{};
  hints.min_width = o_.minWidth;
  hints.min_height = o_.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  gchar* colour = gdk_rgba_to_string(&bg);
  std::string css = "window { background-color: " + std::string(colour) + "; }";
  g_free(colour);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  // The close button hides the window when asked to; the process keeps running.
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                     auto* s = static_cast<GtkShell*>(p);
                     if (s->o_.hideOnClose) {
                       gtk_widget_hide(w);
                     } else {
                       s->RequestQuit();
                     }
                     return TRUE;
                   }),
                   this);
  return window;
}

void GtkShell::ServePageScheme() {
  WebKitWebContext* web = webkit_web_context_get_default();
  // One small local document: the caches and features a browser sizes for are not needed.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); *n != nullptr; ++n) names.emplace_back(*n);
  auto languages = webLanguages(names);
  if (!languages.empty()) {
    std::vector<const gchar*> list;
    for (const auto& l : languages) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web, list.data());
  }
  webkit_web_context_register_uri_scheme(web, kScheme, &GtkShell::ServeAsset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

WebKitUserContentManager* GtkShell::BuildBridge() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> operations;
  for (const auto& b : o_.bind) operations.push_back(b.name);
  WebKitUserScript* bridge =
      webkit_user_script_new(bridgeScript(operations).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  std::string callSignal = "script-message-received::" + std::string(kCallHandler);
  std::string dragSignal = "script-message-received::" + std::string(kDragHandler);
  g_signal_connect(
      content, callSignal.c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
        char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
        static_cast<GtkShell*>(p)->OnCall(text != nullptr ? text : "");
        g_free(text);
      }),
      this);
  g_signal_connect(content, dragSignal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer p) {
                     static_cast<GtkShell*>(p)->OnDrag();
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content,
                                                              std::string(kCallHandler).c_str());
  webkit_user_content_manager_register_script_message_handler(content,
                                                              std::string(kDragHandler).c_str());
  return content;
}

WebKitWebView* GtkShell::BuildView(const GdkRGBA& bg) {
  WebKitUserContentManager* content = BuildBridge();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  webkit_web_view_set_background_color(view, &bg);
  trimWebSettings(webkit_web_view_get_settings(view));

  // A drag request from the page refers to the press that started it.
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
                     auto* s = static_cast<GtkShell*>(p);
                     if (e->type == GDK_BUTTON_PRESS) {
                       s->press_.button = e->button;
                       s->press_.x = e->x_root;
                       s->press_.y = e->y_root;
                       s->press_.time = e->time;
                       s->press_.valid = true;
                     }
                     return FALSE;
                   }),
                   this);
  // The page stays the page: anything else it tries to open goes to the browser.
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::DecidePolicy), this);
  return view;
}

// The window, top to bottom: the menu bar (when there is a menu), then the page filling the rest.
void GtkShell::BuildWindow() {
  const GdkRGBA bg = backgroundOf(o_);
  window_ = BuildToplevel(bg);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
  g_object_unref(accel);

  ServePageScheme();
  view_ = BuildView(bg);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (!o_.menu.empty()) gtk_box_pack_start(GTK_BOX(box), BuildMenu(accel), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  webkit_web_view_load_uri(view_, kStartURL);
  auto onFocus = +[](GtkWidget* w, GParamSpec*, gpointer p) {
    static_cast<GtkShell*>(p)->focused_ =
        gtk_widget_get_visible(w) && gtk_window_is_active(GTK_WINDOW(w));
  };
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onFocus), this);
  g_signal_connect(window_, "notify::visible", G_CALLBACK(onFocus), this);
  gtk_widget_show_all(box);
  if (!o_.startHidden || tray_ == nullptr || !tray_->Hosted()) gtk_widget_show(window_);
}

base::Status GtkShell::Run() {
  if (o_.tray.enabled) {
    Tray::Actions actions;
    actions.toggle = [this] {
      if (o_.tray.onToggle) workers_.Spawn(o_.tray.onToggle);
    };
    actions.show = [this] { Show(); };
    actions.quit = [this] { RequestQuit(); };
    tray_ = Tray::Create(o_.tray.initial, std::move(actions));
  }
  BuildWindow();

  guint instanceWatch = 0;
  if (o_.instance != nullptr) {
    instanceWatch = g_unix_fd_add(
        o_.instance->fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer p) -> gboolean {
          auto* s = static_cast<GtkShell*>(p);
          if (s->o_.instance->Answer()) s->Show();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // The system's quit request on Linux: a terminating signal goes through Quit like the menu.
  auto onSignal = +[](gpointer p) -> gboolean {
    static_cast<GtkShell*>(p)->RequestQuit();
    return G_SOURCE_CONTINUE;
  };
  guint sigTerm = g_unix_signal_add(SIGTERM, onSignal, this);
  guint sigInt = g_unix_signal_add(SIGINT, onSignal, this);

  std::thread startup;
  if (o_.onStartup) startup = std::thread([this] { o_.onStartup(ctx_); });

  gtk_main();
  const auto drainBy = std::chrono::steady_clock::now() + kWorkerDrain;

  // A start from now on gets a window of its own while this process finishes.
  if (instanceWatch != 0) g_source_remove(instanceWatch);
  if (o_.instance != nullptr) o_.instance->Release();
  g_source_remove(sigTerm);
  g_source_remove(sigInt);
  view_ = nullptr;
  tray_.reset();
  notifier_.reset();
  gtk_widget_destroy(window_);
  window_ = nullptr;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  if (startup.joinable()) startup.join();
  if (o_.onShutdown) o_.onShutdown(ctx_);
  // Calls still running past the bound are abandoned: their results would go to a page that is
  // gone. What they use must outlive Run (the caller ends the process without destroying it).
  workers_.Drain(drainBy);
  return base::ok();
}

}  // namespace

base::Status Run(const Options& options) {
  for (const auto& v : webviewEnvironment(&std::getenv, machineHasRenderNode())) {
    setenv(v.name.c_str(), v.value.c_str(), 0);
    webviewOnlyVariables().push_back(v.name);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return base::Error(
        std::string("cannot open display ") +
        (display != nullptr && display[0] != '\0' ? display : "(DISPLAY is not set)"));
  }
  GtkShell shell(options);
  return shell.Run();
}

}  // namespace shell
