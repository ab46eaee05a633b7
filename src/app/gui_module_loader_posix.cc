#include <dlfcn.h>

#include <filesystem>

#include "app/exe_path.h"
#include "app/gui_module.h"
#include "base/log.h"

namespace app {

std::string guiModulePathBeside(const std::string& executable) {
  return (std::filesystem::path(executable).parent_path() / kGuiModuleFile).string();
}

int runGUIModule(bool hidden) {
  auto exe = executablePath();
  if (!exe) {
    base::logLine("gui: " + exe.error().message());
    return 1;
  }
  const std::string path = guiModulePathBeside(*exe);
  // RTLD_LOCAL: the module's own copies of the shared code stay its own. Never closed: the
  // toolkit's threads and handlers may outlive the run.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    base::logLine("gui: cannot load the GUI module: " + std::string(why ? why : path));
    return 1;
  }
  auto entry = reinterpret_cast<GuiModuleEntry>(::dlsym(handle, kGuiModuleEntry));
  if (entry == nullptr) {
    base::logLine("gui: cannot load the GUI module: " + path + ": no entry");
    return 1;
  }
  return entry(hidden ? 1 : 0);
}

}  // namespace app
