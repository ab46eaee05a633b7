// What the Linux webview's processes are told through their environment, decided before the
// toolkit starts (the web processes inherit it). The page is one small local document drawn in
// software, so each setting trades nothing the user sees for memory:
//   - "WEBKIT_DISABLE_DMABUF_RENDERER": the DMA-BUF renderer needs a GPU and a compositor, which
//     Xvfb and many virtual machines lack;
//   - "GDK_GL": the window itself never draws with GL, so the toolkit need not load a GL driver
//     to pick its visuals;
//   - "WEBKIT_WEB_RENDER_DEVICE_FILE", only on a machine with no render node at all: without it the
//     main process opens a GL display (and the whole software GL driver) just to learn there is
//     no device to pass on;
//   - "JSC_useJIT": the page's scripts are small and run in the interpreter; the JIT's compilers
//     and code cost the web process memory for no visible gain.
// A variable the user set is kept as it is. Programs the app starts (the browser for a link) get
// none of the values set here.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

// Where the webview's main process is told no render node exists; never opened as a device.
inline constexpr const char* kNoRenderNode = "/dev/dri/no-render-node";

struct EnvironmentSetting {
  std::string name;
  std::string value;
};

// The settings to make, given how a variable is read (nullptr when unset) and whether the machine
// has a render node (/dev/dri/renderD*). Variables already set are left out.
std::vector<EnvironmentSetting> webviewEnvironment(
    const std::function<const char*(const char*)>& lookup, bool hasRenderNode);

// Whether /dev/dri holds a render node.
bool machineHasRenderNode(const std::string& driFolder = "/dev/dri");

}  // namespace shell
