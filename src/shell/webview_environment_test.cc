/*
 * Checks which settings webviewEnvironment asks for and when machineHasRenderNode finds a node,
 * without depending on the machine's own variables or devices. A map plays the user's environment,
 * and the folder scan runs on a temporary folder that is filled step by step.
 */
#include "shell/webview_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace shell {
namespace {

// Collecting into a map makes the comparison independent of order; emplace refuses a repeated
// name, so a duplicate is reported instead of silently lost.
std::map<std::string, std::string> settings(const std::map<std::string, std::string>& set,
                                            bool hasRenderNode) {
  auto lookup = [&](const char* name) -> const char* {
    auto it = set.find(name);
    return it == set.end() ? nullptr : it->second.c_str();
  };
  std::map<std::string, std::string> out;
  for (const auto& s : webviewEnvironment(lookup, hasRenderNode)) {
    EXPECT_TRUE(out.emplace(s.name, s.value).second) << s.name << " set twice";
  }
  return out;
}

TEST(WebviewEnvironment, SetsWhatIsUnsetAndKeepsTheUsersChoice) {
  // The last case passes no render node, so all four settings are candidates and each must be
  // dropped because of the user's value; the empty GDK_GL still gives a non-null pointer.
  struct Case {
    const char* what;
    std::map<std::string, std::string> user;
    bool renderNode;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"no GPU, nothing set",
       {},
       false,
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"GDK_GL", "disable"},
        {"JSC_useJIT", "false"},
        {"WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderNode}}},
      {"a render node: the device is left to the webview",
       {},
       true,
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"GDK_GL", "disable"}, {"JSC_useJIT", "false"}}},
      {"the user's own values win, even empty ones",
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"},
        {"JSC_useJIT", "true"},
        {"GDK_GL", ""},
        {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}},
       false,
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(settings(c.user, c.renderNode), c.want) << c.what;
}

TEST(WebviewEnvironment, FindsARenderNodeOnlyWhenOneIsThere) {
  char tmpl[] = "/tmp/qv-dri.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  EXPECT_FALSE(machineHasRenderNode(dir + "/missing"));
  EXPECT_FALSE(machineHasRenderNode(dir));
  // Plain files are enough because the scan looks at names only. Each temporary stream closes at
  // the end of its statement, so the file exists before the next check.
  std::ofstream(dir + "/card0").put('x');
  EXPECT_FALSE(machineHasRenderNode(dir)) << "a display card is not a render node";
  std::ofstream(dir + "/renderD128").put('x');
  EXPECT_TRUE(machineHasRenderNode(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace shell
