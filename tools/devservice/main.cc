// quorvantis-devservice: a local stand-in for the service, for the demo and the tests.
//
//   quorvantis-devservice api --listen ADDR:PORT --cert CERT.pem --key KEY.pem --data DATA.json
//
// Each service is a subcommand; it runs until SIGINT or SIGTERM.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <pthread.h>

#include "api_service.h"
#include "base/format.h"
#include "base/log.h"

namespace {

struct Flags {
  std::map<std::string, std::string> values;
  std::string error;
};

// "--name value" pairs; every name must be one of `known`.
Flags parseFlags(const std::vector<std::string>& args, const std::vector<std::string>& known) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name.rfind("--", 0) != 0) {
      f.error = "unexpected argument " + base::quote(name);
      return f;
    }
    name = name.substr(2);
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      f.error = "flag --" + name + " needs a value";
      return f;
    }
    bool ok = false;
    for (const auto& k : known) ok = ok || k == name;
    if (!ok) {
      f.error = "unknown flag --" + name;
      return f;
    }
    f.values[name] = value;
  }
  return f;
}

// "host:port" or "[v6]:port".
bool splitListen(const std::string& addr, std::string& host, int& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return !host.empty() && port > 0 && port < 65536;
}

// Runs `server` on `listen` until SIGINT or SIGTERM. Prints "listening ADDR" once bound.
int serve(httplib::Server& server, const std::string& listen, const char* what) {
  std::string host;
  int port = 0;
  if (!splitListen(listen, host, port)) {
    std::fprintf(stderr, "devservice: bad --listen %s\n", listen.c_str());
    return 2;
  }
  if (!server.bind_to_port(host, port)) {
    base::logLine(base::cat("devservice: ", what, ": cannot listen on ", listen));
    return 1;
  }
  std::printf("listening %s\n", listen.c_str());
  std::fflush(stdout);
  base::logLine(base::cat("devservice: ", what, " listening on ", listen));

  // The signals are blocked in every thread; one thread waits for them and stops the server.
  std::atomic<bool> signalled{false};
  std::thread waiter([&server, &signalled] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    signalled = true;
    server.stop();
  });
  bool ok = server.listen_after_bind();
  // When listening ended by itself (an error), wake the waiter so it can end too.
  if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return ok ? 0 : 1;
}

int runAPI(const std::vector<std::string>& args) {
  Flags f = parseFlags(args, {"listen", "cert", "key", "data"});
  if (f.error.empty()) {
    for (const char* need : {"listen", "cert", "key", "data"}) {
      if (!f.values.count(need)) f.error = base::cat("missing --", need);
    }
  }
  if (!f.error.empty()) {
    std::fprintf(stderr, "devservice api: %s\n", f.error.c_str());
    return 2;
  }
  auto service = devservice::ApiService::load(f.values["data"]);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().message().c_str());
    return 1;
  }
  httplib::SSLServer server(f.values["cert"].c_str(), f.values["key"].c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "devservice api: cannot load the certificate or key\n");
    return 1;
  }
  service->mount(server);
  return serve(server, f.values["listen"], "api");
}

const char* kUsage =
    "usage: quorvantis-devservice COMMAND [flags]\n"
    "commands:\n"
    "  api --listen ADDR:PORT --cert CERT.pem --key KEY.pem --data DATA.json\n"
    "      the control-plane API over HTTPS\n";

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::map<std::string, std::function<int(const std::vector<std::string>&)>> commands = {
      {"api", runAPI},
  };
  auto it = commands.find(args[0]);
  if (it == commands.end()) {
    std::fprintf(stderr, "devservice: unknown command %s\n%s", args[0].c_str(), kUsage);
    return 2;
  }
  return it->second(std::vector<std::string>(args.begin() + 1, args.end()));
}
