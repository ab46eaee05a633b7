// GUI mode, built into the module only (see gui_module.h): the one symbol the module exports and
// the run it starts.
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "app/gui_mode.h"
#include "app/gui_module.h"
#include "app/run_modes.h"
#include "backend/client.h"
#include "base/log.h"
#include "shell/shell.h"

namespace app {

int runGUI(bool hidden) {
  // A second start shows the running window and ends here, before any controller exists.
  auto instance = shell::SingleInstance::Claim("quorvantis");
  if (!instance) {
    base::logLine("gui: " + instance.error().message());
    return 1;
  }
  if (*instance == nullptr) return 0;

  auto app = NewApp(backend::Client::New());
  // Like the controller, never destroyed: the process ends below.
  auto* background = new Background(*app);
  auto st = shell::Run(guiOptions(*app, instance->get(), background, hidden));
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

extern "C" __attribute__((visibility("default"))) int quorvantis_gui_run(int hidden) {
  return app::runGUI(hidden != 0);
}

static_assert(std::is_same_v<decltype(&quorvantis_gui_run), app::GuiModuleEntry>);
