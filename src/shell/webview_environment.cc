/*
 * Works out which variables still need a value by dropping from a wanted list those the lookup
 * already finds, and separately scans a folder for render node names; it only returns answers and
 * leaves the environment unchanged.
 */
#include "shell/webview_environment.h"

#include <dirent.h>

#include <memory>
#include <string_view>

namespace shell {

std::vector<EnvironmentSetting> webviewEnvironment(
    const std::function<const char*(const char*)>& lookup, bool hasRenderNode) {
  std::vector<EnvironmentSetting> wanted = {
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"GDK_GL", "disable"},
      {"JSC_useJIT", "false"},
  };
  if (!hasRenderNode) wanted.push_back({"WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderNode});
  std::vector<EnvironmentSetting> out;
  for (auto& s : wanted) {
    // Only nullptr means unset, so an empty value is kept too.
    if (lookup(s.name.c_str()) == nullptr) out.push_back(std::move(s));
  }
  return out;
}

bool machineHasRenderNode(const std::string& driFolder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(driFolder.c_str()), &::closedir);
  // A missing or unreadable folder counts as no render node.
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get())) {
    if (std::string_view(e->d_name).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace shell
