// A real shell window for the window tests: the shell's own check page (or, with --page app,
// the product's page) with a small stand-in object bound. Every call, hook and menu click is
// written to standard output as one line, which the test script reads.
//
//   qv-window-host [--page check|app] [--instance NAME]
//
// The stand-in for the product's page answers like a controller that has one server and
// connects at once; it records what the page asks for.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/json.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/typed_operation.h"

namespace shell {
Assets checkPageAssets();
}

namespace {

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::atomic<shell::Context*> context{nullptr};

// Block waits for Release, so it ends only when both calls run at the same time.
std::mutex latchMu;
std::condition_variable latchCv;
bool released = false;

std::vector<shell::Binding> checkBindings() {
  using base::Json;
  std::vector<shell::Binding> b;
  b.push_back(shell::typedOperation<int64_t, bool, std::string>(
      "Echo", [](int64_t n, bool flag, const std::string& s) -> base::Result<Json> {
        return Json::array({n, flag, s});
      }));
  b.push_back(shell::typedOperation<>(
      "Fail", []() -> base::Result<Json> { return base::Error("сбой: проверка"); }));
  b.push_back(shell::typedOperation<>("Nothing", []() -> base::Result<Json> { return Json(); }));
  b.push_back(shell::typedOperation<>("Block", []() -> base::Result<Json> {
    std::unique_lock lock(latchMu);
    if (!latchCv.wait_for(lock, std::chrono::seconds(10), [] { return released; })) {
      return base::Error("Release never ran alongside");
    }
    return Json("released");
  }));
  b.push_back(shell::typedOperation<>("Release", []() -> base::Result<Json> {
    std::lock_guard lock(latchMu);
    released = true;
    latchCv.notify_all();
    return Json(true);
  }));
  b.push_back(shell::typedOperation<std::string, std::string>(
      "Report", [](const std::string& key, const std::string& value) -> base::Result<Json> {
        say("report " + key + " " + value);
        return Json();
      }));
  b.push_back(shell::typedOperation<std::string>(
      "OpenURL", [](const std::string& url) -> base::Result<Json> {
        say("open " + url);
        if (auto* c = context.load()) c->OpenURL(url);
        return Json();
      }));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string page = "check", instanceName = "qv-window-host";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--page") == 0) page = argv[i + 1];
    if (std::strcmp(argv[i], "--instance") == 0) instanceName = argv[i + 1];
  }
  auto instance = shell::SingleInstance::Claim(instanceName);
  if (!instance) {
    say("error " + instance.error().message());
    return 1;
  }
  if (*instance == nullptr) {
    say("handed over");
    return 0;
  }

  shell::Options o;
  o.title = "Quorvantis";
  o.width = 420;
  o.height = 720;
  o.minWidth = 380;
  o.minHeight = 640;
  o.background = {10, 15, 24, 255};
  o.hideOnClose = true;
  o.instance = instance->get();
  o.assets = shell::checkPageAssets();
  o.bind = checkBindings();
  o.menu = {{"Quorvantis",
             {{"Выход · Quit Quorvantis", "cmdorctrl+q",
               [] {
                 say("menu quit");
                 if (auto* c = context.load()) c->Quit();
               }}},
             false},
            {"", {}, true}};
  o.onStartup = [](shell::Context& c) {
    context = &c;
    say("startup");
  };
  o.onBeforeClose = [](shell::Context&) {
    say("before-close");
    return false;
  };
  o.onShutdown = [](shell::Context&) { say("shutdown"); };
  auto st = shell::Run(o);
  if (!st) {
    say("gui: " + st.error().message());
    return 1;
  }
  say("ended");
  return 0;
}
