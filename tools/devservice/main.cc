// quorvantis-devservice: a local stand-in for the service, for the demo and the tests.
//
//   quorvantis-devservice api --listen ADDR:PORT --cert CERT.pem --key KEY.pem --data DATA.json
//   quorvantis-devservice update-keygen --key KEY.pem
//   quorvantis-devservice update-sign --key KEY.pem --archive FILE [--out FILE.sig]
//
// Each service is a subcommand; it runs until SIGINT or SIGTERM.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <pthread.h>

#include "api_service.h"
#include "app/update_signature.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/log.h"
#include "reality_service.h"
#include "tls/crypto.h"
#include "vlessmini/proxy/server_params.h"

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

// "a,b,c" split at commas, empty parts dropped.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

int runReality(const std::vector<std::string>& args) {
  Flags f = parseFlags(args, {"listen", "private-key", "short-ids", "dest", "uuid", "max-time-diff",
                              "vless-upstream", "request-wait-ms"});
  if (f.error.empty()) {
    for (const char* need : {"listen", "private-key", "short-ids", "dest"}) {
      if (!f.values.count(need)) f.error = base::cat("missing --", need);
    }
  }
  devservice::RealityServiceConfig cfg;
  std::string host;
  int port = 0;
  if (f.error.empty()) {
    std::error_code ec;
    if (!splitListen(f.values["listen"], host, port) && f.values["listen"].rfind(":0") == std::string::npos) {
      f.error = "bad --listen " + f.values["listen"];
    } else {
      if (port == 0) host = f.values["listen"].substr(0, f.values["listen"].rfind(':'));
      auto addr = asio::ip::make_address(host, ec);
      if (ec) f.error = "--listen needs an IP address";
      cfg.listen = asio::ip::tcp::endpoint(addr, static_cast<uint16_t>(port));
    }
  }
  if (f.error.empty()) {
    auto key = vlessmini::base64URLDecode(f.values["private-key"]);
    if (!key || key->size() != 32) {
      f.error = "--private-key must be 32 bytes in unpadded URL-safe Base64";
    } else {
      std::copy(key->begin(), key->end(), cfg.privateKey.begin());
    }
  }
  if (f.error.empty()) {
    for (const auto& text : splitList(f.values["short-ids"])) {
      auto sid = base::hexDecode(text);
      if (!sid || sid->size() > 8) {
        f.error = "bad short id " + base::quote(text);
        break;
      }
      std::array<uint8_t, 8> id{};
      std::copy(sid->begin(), sid->end(), id.begin());
      cfg.shortIds.push_back(id);
    }
  }
  auto hostPort = [&](const char* flag, std::string& h, uint16_t& p) {
    if (!f.error.empty() || !f.values.count(flag)) return;
    int n = 0;
    if (!splitListen(f.values[flag], h, n)) f.error = base::cat("bad --", flag, " ", f.values[flag]);
    p = static_cast<uint16_t>(n);
  };
  hostPort("dest", cfg.destHost, cfg.destPort);
  hostPort("vless-upstream", cfg.upstreamHost, cfg.upstreamPort);
  if (f.error.empty() && f.values.count("uuid")) {
    auto id = vlessmini::parseUUID(f.values["uuid"]);
    if (!id) f.error = "bad --uuid: " + id.error().message();
    else cfg.uuid = *id;
  }
  if (f.error.empty() && f.values.count("request-wait-ms")) {
    try {
      cfg.requestWait = std::chrono::milliseconds(std::stoll(f.values["request-wait-ms"]));
    } catch (...) {
      f.error = "bad --request-wait-ms";
    }
  }
  if (f.error.empty() && f.values.count("max-time-diff")) {
    try {
      cfg.maxTimeDiff = std::stoll(f.values["max-time-diff"]);
    } catch (...) {
      f.error = "bad --max-time-diff";
    }
  }
  if (!f.error.empty()) {
    std::fprintf(stderr, "devservice reality: %s\n", f.error.c_str());
    return 2;
  }
  return devservice::runRealityService(cfg);
}

int runKeygen(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "devservice keygen: takes no flags\n");
    return 2;
  }
  auto key = tls::X25519Key::generate(tls::systemRandom());
  if (!key) {
    std::fprintf(stderr, "devservice keygen: %s\n", key.error().message().c_str());
    return 1;
  }
  std::printf("private_key: %s\npublic_key: %s\n",
              vlessmini::base64URLEncode(key->privateKey()).c_str(),
              vlessmini::base64URLEncode(key->publicKey()).c_str());
  return 0;
}

// A key pair for signing Linux update archives: the private key into a new PEM file, the public
// key printed as the value of the build's QV_UPDATE_PUBLIC_KEY.
int runUpdateKeygen(const std::vector<std::string>& args) {
  Flags f = parseFlags(args, {"key"});
  if (f.error.empty() && !f.values.count("key")) f.error = "missing --key";
  if (!f.error.empty()) {
    std::fprintf(stderr, "devservice update-keygen: %s\n", f.error.c_str());
    return 2;
  }
  if (std::filesystem::exists(f.values["key"])) {
    std::fprintf(stderr, "devservice update-keygen: %s exists; not replaced\n",
                 f.values["key"].c_str());
    return 1;
  }
  auto pub = app::generateUpdateKey(f.values["key"]);
  if (!pub) {
    std::fprintf(stderr, "devservice update-keygen: %s\n", pub.error().message().c_str());
    return 1;
  }
  std::printf("QV_UPDATE_PUBLIC_KEY=%s\n", app::updateKeyHex(*pub).c_str());
  return 0;
}

// Signs an update archive: the 64-byte signature into --out (default: ARCHIVE.sig).
int runUpdateSign(const std::vector<std::string>& args) {
  Flags f = parseFlags(args, {"key", "archive", "out"});
  if (f.error.empty()) {
    for (const char* need : {"key", "archive"}) {
      if (!f.values.count(need)) f.error = base::cat("missing --", need);
    }
  }
  if (!f.error.empty()) {
    std::fprintf(stderr, "devservice update-sign: %s\n", f.error.c_str());
    return 2;
  }
  std::string out = f.values.count("out") ? f.values["out"] : f.values["archive"] + ".sig";
  auto sig = app::signUpdate(f.values["archive"], f.values["key"]);
  if (!sig) {
    std::fprintf(stderr, "devservice update-sign: %s\n", sig.error().message().c_str());
    return 1;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << *sig;
  file.close();
  if (!file) {
    std::fprintf(stderr, "devservice update-sign: cannot write %s\n", out.c_str());
    return 1;
  }
  auto pub = app::publicKeyOf(f.values["key"]);
  std::printf("signed %s with key %s\n", f.values["archive"].c_str(),
              pub ? app::updateKeyHex(*pub).c_str() : "?");
  return 0;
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
      {"reality", runReality},
      {"keygen", runKeygen},
      {"update-keygen", runUpdateKeygen},
      {"update-sign", runUpdateSign},
  };
  auto it = commands.find(args[0]);
  if (it == commands.end()) {
    std::fprintf(stderr, "devservice: unknown command %s\n%s", args[0].c_str(), kUsage);
    return 2;
  }
  return it->second(std::vector<std::string>(args.begin() + 1, args.end()));
}
