// The one executable: parses the command line and hands over to helper mode, or to GUI mode in
// its module (gui_module.h).
#include <cstdio>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/gui_module.h"
#include "app/outside_launch.h"
#include "app/run_modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::parseCommandLine(args);
  if (auto* exit = std::get_if<app::UsageExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
    return exit->status;
  }
  const auto& o = std::get<app::Options>(parsed);
  if (o.helper) return app::runHelperMode(o);
  if (o.outside) return app::runOutside(o.rest);
  return app::runGUIModule(o.hidden);
}
