// A real shell window for the window tests: the shell's own check page, or (--page app) the
// product's page with a probe script in front of it, each with a small stand-in object bound.
// Every call, hook and menu click is written to standard output as one line, which the test
// scripts read.
//
//   qv-window-host [--page check|app] [--instance NAME]
//
// The stand-in for the product's page answers like a controller with two servers that connects
// at once and whose update fails; it writes down what the page asks for.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/json.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/typed_operation.h"

namespace shell {
Assets checkPageAssets();  // index.html, style.css, check.js and page_probe.js of tests/shell/page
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
  b.push_back(shell::typedOperation<std::string>("OpenURL",
                                                 [](const std::string& url) -> base::Result<Json> {
                                                   say("open " + url);
                                                   if (auto* c = context.load()) c->OpenURL(url);
                                                   return Json();
                                                 }));
  return b;
}

// The product's page with the probe loaded ahead of the page's own script.
std::vector<shell::Asset> probedPage(std::string& index) {
  std::vector<shell::Asset> out;
  for (const auto& a : shell::pageAssets()) {
    if (a.path == "index.html") {
      index = std::string(a.data);
      auto head = index.find("<head>");
      if (head != std::string::npos)
        index.insert(head + 6, "\n<script src=\"page_probe.js\"></script>");
      out.push_back({a.path, index});
    } else {
      out.push_back(a);
    }
  }
  for (const auto& a : shell::checkPageAssets()) {
    if (a.path == "page_probe.js") out.push_back(a);
  }
  return out;
}

std::vector<shell::Binding> productStandin() {
  using base::Json;
  static std::atomic<int64_t> since{0};  // 0: disconnected
  auto server = [](int id, const char* name, const char* flag, const char* country, bool def) {
    return Json{{"id", id},          {"name", name},     {"country", country}, {"flag", flag},
                {"is_default", def}, {"online", true},   {"host", "h"},        {"port", 443},
                {"uuid", ""},        {"public_key", ""}, {"short_id", ""},     {"server_name", ""}};
  };
  Json servers = Json::array({server(1, "Amsterdam", "\U0001F1F3\U0001F1F1", "Netherlands", true),
                              server(2, "Frankfurt", "\U0001F1E9\U0001F1EA", "Germany", false)});
  Json boot = {{"config",
                {{"min_version", ""},
                 {"notice", ""},
                 {"tunnel_mtu", 1400},
                 {"dns_servers", nullptr},
                 {"control_hosts", nullptr},
                 {"control_ips", nullptr},
                 {"desktop_version", "0.24"}}},
               {"servers", servers},
               {"ad_block", false},
               {"last_server_id", -1},
               {"platform", "linux"},
               {"version", "0.23"},
               {"error", ""}};
  auto logged = [](const std::string& line, Json result) {
    return [line, result]() -> base::Result<Json> {
      say(line);
      return result;
    };
  };
  std::vector<shell::Binding> b;
  b.push_back(shell::typedOperation<>("Bootstrap", logged("call Bootstrap", boot)));
  b.push_back(shell::typedOperation<>("RefreshServers", logged("call RefreshServers", servers)));
  b.push_back(shell::typedOperation<>("PingAll", []() -> base::Result<Json> {
    return Json{{"1", 42}, {"2", 95}};
  }));
  b.push_back(shell::typedOperation<int64_t>("Connect", [](int64_t id) -> base::Result<Json> {
    say("call Connect " + std::to_string(id));
    since = static_cast<int64_t>(std::time(nullptr));
    return Json();
  }));
  b.push_back(shell::typedOperation<>("Disconnect", []() -> base::Result<Json> {
    say("call Disconnect");
    since = 0;
    return Json();
  }));
  b.push_back(shell::typedOperation<>("Status", []() -> base::Result<Json> {
    int64_t s = since;
    return Json{{"state", s != 0 ? "connected" : "disconnected"},
                {"since", s},
                {"rx_bytes", 0},
                {"tx_bytes", 0}};
  }));
  b.push_back(shell::typedOperation<bool>("SetAdBlock", [](bool on) -> base::Result<Json> {
    say(std::string("call SetAdBlock ") + (on ? "true" : "false"));
    return Json();
  }));
  b.push_back(shell::typedOperation<std::string>("SubmitSupport",
                                                 [](const std::string& text) -> base::Result<Json> {
                                                   say("call SubmitSupport " + text);
                                                   return Json();
                                                 }));
  b.push_back(shell::typedOperation<>("SupportHistory",
                                      []() -> base::Result<Json> { return Json::array(); }));
  b.push_back(shell::typedOperation<std::string>("OpenURL",
                                                 [](const std::string& url) -> base::Result<Json> {
                                                   say("call OpenURL " + url);
                                                   return Json();
                                                 }));
  b.push_back(shell::typedOperation<>("UpdateApp", []() -> base::Result<Json> {
    return base::Error("не удалось скачать обновление");
  }));
  b.push_back(shell::typedOperation<std::string, std::string>(
      "Report", [](const std::string& key, const std::string& value) -> base::Result<Json> {
        say("report " + key + " " + value);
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
  std::string index;
  std::vector<shell::Asset> probed;
  if (page == "app") {
    probed = probedPage(index);
    o.assets = probed;
    o.bind = productStandin();
  } else {
    o.assets = shell::checkPageAssets();
    o.bind = checkBindings();
  }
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
