/*
 * Fills in the shell's options and wires its hooks to the controller and, if there is one, to the
 * background object. The hooks keep plain pointers to both, so both must outlive the run.
 */
#include "app/gui_mode.h"

#include "app/gui_bindings.h"
#include "app/helper_supervision.h"

namespace app {

shell::Options guiOptions(App& app, shell::SingleInstance* instance, Background* background,
                          bool hidden) {
  App* a = &app;
  shell::Options o;
  o.title = "Quorvantis";
  o.width = 420;
  o.height = 720;
  o.minWidth = 380;
  o.minHeight = 640;
  // The page's own background, opaque: with an alpha of 1 out of 255 the window would be
  // see-through until the page paints.
  o.background = {10, 15, 24, 255};
  o.assets = shell::pageAssets();
  o.menu = {
      {"Quorvantis", {{"Выход · Quit Quorvantis", "cmdorctrl+q", [a] { a->quitNow(); }}}, false},
      {"", {}, true},
  };
  o.onStartup = [a, background](shell::Context& c) {
    // The controller is started before the background object, which works on top of it.
    a->startup(c);
    a->keepAutostart();
    if (background != nullptr) background->Start(c);
  };
  o.onBeforeClose = [a](shell::Context& c) { return a->beforeClose(c); };
  o.onShutdown = [a, background](shell::Context& c) {
    // The reverse of the startup order: the background object stops while the controller is still
    // up.
    if (background != nullptr) background->Stop();
    a->shutdown(c);
  };
  // Without a background object there is no tray to bring a window back, so `hidden` is ignored.
  if (background != nullptr) {
    o.tray.enabled = true;
    o.tray.initial = background->initialView();
    o.tray.onToggle = [background] { background->Toggle(); };
    o.startHidden = hidden;
  }
  o.hideOnClose = true;
  o.mac.titlebarTransparent = true;
  o.mac.hideTitle = true;
  o.mac.fullSizeContent = true;
  o.mac.toolbar = true;
  o.mac.hideToolbarSeparator = true;
  o.mac.appearance = "NSAppearanceNameDarkAqua";
  o.mac.webviewTransparent = false;
  o.bind = guiBindings(app);
  o.instance = instance;
  return o;
}

}  // namespace app
