#include <dlfcn.h>

#include <filesystem>

#include "shell/module.h"

namespace shell {

std::string modulePathBeside(const std::string& executable) {
  return (std::filesystem::path(executable).parent_path() / kModuleFile).string();
}

base::Status RunModule(const std::string& path, const Options& options) {
  // RTLD_LOCAL: the module's own copies of the shared code stay its own. Never closed: the
  // toolkit's threads and handlers may outlive Run.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Error("cannot load the window module: " + std::string(why ? why : path));
  }
  auto entry = reinterpret_cast<ModuleEntry>(::dlsym(handle, kModuleEntry));
  if (entry == nullptr) return base::Error("cannot load the window module: " + path + ": no entry");
  base::Status status = base::ok();
  entry(&options, &status);
  return status;
}

}  // namespace shell
