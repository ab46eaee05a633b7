#include "app/gui_mode.h"

#include <cstdio>
#include <cstdlib>

#include "app/gui_bindings.h"
#include "app/helper_supervision.h"
#include "app/run_modes.h"
#include "backend/client.h"
#include "base/log.h"
#include "shell/module.h"

namespace app {

shell::Options guiOptions(App& app, shell::SingleInstance* instance) {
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
  o.onStartup = [a](shell::Context& c) { a->startup(c); };
  o.onBeforeClose = [a](shell::Context& c) { return a->beforeClose(c); };
  o.onShutdown = [a](shell::Context& c) { a->shutdown(c); };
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

int runGUI() {
  // A second start shows the running window and ends here, before any controller exists.
  auto instance = shell::SingleInstance::Claim("quorvantis");
  if (!instance) {
    base::logLine("gui: " + instance.error().message());
    return 1;
  }
  if (*instance == nullptr) return 0;

  // The window comes from its module beside the executable (see shell/module.h).
  auto exe = executablePath();
  if (!exe) {
    base::logLine("gui: " + exe.error().message());
    return 1;
  }
  auto app = NewApp(backend::Client::New());
  auto st = shell::RunModule(shell::modulePathBeside(*exe), guiOptions(*app, instance->get()));
  if (!st) {
    base::logLine("gui: " + st.error().message());
    return 1;
  }
  // Page calls the shell abandoned at quit (a helper that does not answer) may still run on
  // their threads and use the controller: the process ends here, without destroying it or
  // running exit handlers under them. Nothing is left to write: preferences are saved as they
  // change.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace app
