#include "ipc/server.h"

#include <cerrno>
#include <charconv>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "ipc/content_length.h"
#include "ipc/http_server.h"
#include "ipc/loopback_host.h"
#include "ipc/params_check.h"
#include "ipc/proc.h"
#include "ipc/quit_signals.h"
#include "ipc/records.h"
#include "ipc/token.h"
#include "ipc/unix_socket.h"

namespace ipc {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A connect record is a few hundred bytes; with bypass rules at their limits (50,000 names of at
// most 253 characters and 20,000 networks) a few megabytes.
constexpr size_t kMaxBody = 16 << 20;

bool hasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  std::string len = req.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

void writeJSON(httplib::Response& res, const base::Json& value) {
  res.status = 200;
  res.set_content(base::dumpCompact(value) + "\n", "application/json");
}

// Control characters written as escapes: an error text may carry bytes from outside (a tool's
// output, a server's name), and they must not reach a terminal or a log line as they are.
std::string escapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return out;
}

void writeText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(escapeControls(text) + "\n", "text/plain; charset=utf-8");
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct HostPort {
  std::string ip;
  int port;
};

// "127.0.0.1:0", "[::1]:47000": a literal loopback address and a port. Names are refused too:
// what they resolve to is not ours to trust.
base::Result<HostPort> loopbackAddress(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Error("missing port in address");
  std::string host = addr.substr(0, colon), portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Error("too many colons in address");
  }
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return base::Error(base::cat("invalid port ", base::quote(portText)));
  }
  if (!isLoopbackIP(host)) {
    return base::Error(
        "not a loopback address; the helper listens only on 127.0.0.0/8 or [::1]");
  }
  return HostPort{host, port};
}

// Browsers send Origin with cross-site requests and a page's own host name as Host (DNS
// rebinding): neither may ever reach the helper. Clients of ours send no Origin and a loopback
// address as Host.
bool fromBrowser(const httplib::Request& req) {
  if (req.has_header("Origin")) return true;
  // No page can reach the Unix socket, whatever name it uses: the client's Host says nothing.
  if (HttpServer::overUnixSocket()) return false;
  return req.has_header("Host") && !isLoopbackHost(req.get_header_value("Host"));
}

// "uid 1000" for the log: who asked, as the kernel tells it on the Unix socket.
std::string caller() {
  auto uid = HttpServer::peerUid();
  return uid ? base::cat("uid ", *uid) : std::string("uid unknown (tcp)");
}

}  // namespace

Server::Server(std::string addr, std::string token, int64_t guiPid, bool daemon,
               TunnelControl& tun, ServerTimings timings, base::Logger log)
    : addr_(std::move(addr)),
      token_(std::move(token)),
      guiPid_(guiPid),
      daemon_(daemon),
      tun_(tun),
      timings_(timings),
      log_(std::move(log)),
      http_(std::make_unique<HttpServer>(HttpServer::Limits{
          .header = timings.headerLimit,
          .body = timings.bodyLimit,
          .firstByte = timings.firstByteLimit,
          .idle = timings.keepAliveIdle,
          .connections = timings.maxConnections,
          .headerBytes = timings.maxHeaderBytes,
          .startThread = timings.startThread})),
      lastSeen_(nowNanos()) {
  http_->onHeader([this](const httplib::Request& req, httplib::Response& res) {
    return onHeader(req, res) ? httplib::Server::HandlerResponse::Handled
                              : httplib::Server::HandlerResponse::Unhandled;
  });
  // The router reads a body before the handler runs; keep what it may hold bounded.
  http_->set_payload_max_length(kMaxBody);
  auto connect = [this](const httplib::Request& req, httplib::Response& res) {
    if (auth(req, res)) handleConnect(req.body, res);
  };
  http_->Post("/connect", connect);
  auto rules = [this](const httplib::Request& req, httplib::Response& res) {
    if (auth(req, res)) handleBypass(req.body, res);
  };
  http_->Post("/bypass", rules);
}

Server::~Server() {
  if (serving_.joinable()) {
    http_->beginShutdown();
    http_->abortConnections();
    serving_.join();
  }
}

std::unique_ptr<Server> NewServer(const std::string& addr, const std::string& token,
                                  int64_t guiPid, bool daemon, TunnelControl& tun,
                                  ServerTimings timings, base::Logger log) {
  return std::make_unique<Server>(addr, token, guiPid, daemon, tun, timings, std::move(log));
}

bool Server::onHeader(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value_count("Host") > 1) {
    // Only one of them would be checked below, and a proxy in between may act on the other.
    HttpServer::closeAfterAnswer();
    writeText(res, 400, "more than one Host header");
    return true;
  }
  if (fromBrowser(req)) {
    // Refused before the token is looked at, and before any body is read.
    HttpServer::closeAfterAnswer();
    writeText(res, 403, "forbidden");
    return true;
  }
  const std::string& path = req.path;
  bool known = path == "/ping" || path == "/connect" || path == "/bypass" || path == "/outside" ||
               path == "/disconnect" || path == "/status" || path == "/quit";
  if (!known) {
    // The standard 404, given before any body is read: nobody needs one for a wrong path.
    HttpServer::closeAfterAnswer();
    res.status = 404;
    return true;
  }
  if (path == "/connect" || path == "/bypass") {
    if (!tokenMatches(token_, req.get_header_value(kTokenHeader))) {
      auth(req, res);  // refused before the body is read
      return true;
    }
    // Only the client's own method brings a session up or changes its rules; any other is
    // refused before its body is read, and the body stays unread.
    if (req.method != "POST") {
      HttpServer::closeAfterAnswer();
      res.set_header("Allow", "POST");
      writeText(res, 405, "method not allowed");
      return true;
    }
    if (req.has_header("Transfer-Encoding")) {
      // Only plain chunked: the router reads any other coding (gzip, chunked) as a body that
      // lasts until the connection closes. With a length as well the two framings disagree.
      std::string coding = req.get_header_value("Transfer-Encoding");
      if (req.get_header_value_count("Transfer-Encoding") > 1 ||
          !equalsIgnoringCase(coding, "chunked")) {
        HttpServer::closeAfterAnswer();
        writeText(res, 501, base::cat("transfer coding not supported: ", coding));
        return true;
      }
      if (req.has_header("Content-Length")) {
        HttpServer::closeAfterAnswer();
        writeText(res, 400, "both Transfer-Encoding and Content-Length");
        return true;
      }
      // Chunked bodies are left to the router, which decodes them and then calls the registered
      // handler (that checks the token again and counts the activity).
      return false;
    }
    // A request without Content-Length has no body, whatever its method.
    auto len = parseContentLength(req.get_header_value("Content-Length"));
    if (!len) {
      HttpServer::closeAfterAnswer();
      writeText(res, 400, "bad Content-Length");
      return true;
    }
    if (*len > kMaxBody) {
      HttpServer::closeAfterAnswer();
      writeText(res, 413, "request body too large");
      return true;
    }
    auto body = HttpServer::readBody(*len);
    if (!body) {
      HttpServer::closeAfterAnswer();
      writeText(res, 400, "unexpected EOF");
      return true;
    }
    if (!auth(req, res)) return true;
    if (path == "/connect") {
      handleConnect(*body, res);
    } else {
      handleBypass(*body, res);
    }
    return true;
  }
  if (!auth(req, res)) return true;
  if (path == "/ping") {
    handlePing(res);
  } else if (path == "/disconnect") {
    handleDisconnect(res);
  } else if (path == "/outside") {
    handleOutside(req, res);
  } else if (path == "/status") {
    handleStatus(res);
  } else {
    handleQuit(res);
  }
  // These take no body; one that was sent anyway is not read, so the connection cannot carry
  // another request.
  if (hasBody(req)) HttpServer::closeAfterAnswer();
  return true;
}

bool Server::auth(const httplib::Request& req, httplib::Response& res) {
  if (!tokenMatches(token_, req.get_header_value(kTokenHeader))) {
    // The body, if any, stays unread: the connection cannot carry another request.
    HttpServer::closeAfterAnswer();
    writeText(res, 403, "forbidden");
    return false;
  }
  lastSeen_.store(nowNanos());
  return true;
}

void Server::handlePing(httplib::Response& res) { writeJSON(res, okJson()); }

void Server::handleConnect(const std::string& body, httplib::Response& res) {
  auto p = decodeParams(body);
  if (!p) return writeText(res, 400, p.error().message());
  if (auto refused = checkParams(*p)) return writeText(res, refused->status, refused->message);
  log_(base::cat("ipc: connect from ", caller()));
  std::lock_guard<std::mutex> lock(lifecycleMu_);
  if (stopping_) return writeText(res, 503, "helper is shutting down");
  changeWish(nullptr);
  if (auto up = tun_.Up(*p); !up) return writeText(res, 500, up.error().message());
  if (p->stayConnected) changeWish(&*p);
  writeJSON(res, okJson());
}

void Server::changeWish(const session::Params* stay) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++wish_;
  }
  cv_.notify_all();
  restored_.store(false);
  wishStands_.store(false);
  if (!saved_) return;
  base::Status st = stay != nullptr ? saved_->Save(*stay) : saved_->Remove();
  if (!st.ok()) log_(base::cat("ipc: the wish to stay connected: ", st.error().message()));
  wishStands_.store(stay != nullptr && st.ok());
}

void Server::keepSessions(std::shared_ptr<SavedSession> saved,
                          std::optional<session::Params> restore) {
  saved_ = std::move(saved);
  restore_ = std::move(restore);
  wishStands_.store(saved_ != nullptr && restore_.has_value());
}

void Server::restoreLoop(uint64_t wish) {
  static constexpr char kWithdrawn[] =
      "ipc: the session kept to stay connected was replaced or cleared — no more tries";
  auto pause = timings_.restoreFirstRetry;
  for (int attempt = 1;; ++attempt) {
    {
      std::lock_guard<std::mutex> life(lifecycleMu_);
      bool withdrawn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || quit_ || runEnded_) return;
        withdrawn = wish_ != wish;
      }
      if (withdrawn) {
        log_(kWithdrawn);
        return;
      }
      log_(base::cat("ipc: restoring the session kept to stay connected, attempt ", attempt));
      base::Status up = tun_.Restore(*restore_);
      if (up.ok()) {
        restored_.store(true);
        log_("ipc: session restored");
        return;
      }
      log_(base::cat("ipc: restoring the session failed: ", up.error().message(), " — again in ",
                     base::formatDuration(pause)));
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, pause, [&] { return quit_ || runEnded_ || wish_ != wish; })) {
      if (wish_ != wish) {
        lock.unlock();
        log_(kWithdrawn);
      }
      return;
    }
    pause = std::min(pause * 2, timings_.restoreMaxRetry);
  }
}

void Server::handleBypass(const std::string& body, httplib::Response& res) {
  auto rules = decodeBypass(body);
  if (!rules) return writeText(res, 400, rules.error().message());
  if (auto refused = checkBypass(*rules)) return writeText(res, refused->status, refused->message);
  log_(base::cat("ipc: bypass rules from ", caller(), ": ",
                 rules->domains.size() + rules->tunnelDomains.size(), " domains, ",
                 rules->networks.size() + rules->tunnelNetworks.size(), " networks"));
  // Under the lifecycle lock: a rule change never races a bring-up or the final tear-down.
  std::lock_guard<std::mutex> lock(lifecycleMu_);
  if (stopping_) return writeText(res, 503, "helper is shutting down");
  if (auto set = tun_.SetBypass(*rules); !set) {
    int status = set.error().As<NotConnected>() != nullptr ? 409 : 500;
    return writeText(res, status, set.error().message());
  }
  writeJSON(res, okJson());
}

void Server::handleOutside(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    res.set_header("Allow", "POST");
    return writeText(res, 405, "method not allowed");
  }
  // Only the caller's own process, as the kernel names it: a number in the request could name
  // anyone's.
  auto pid = HttpServer::peerPid();
  if (!pid) return writeText(res, 400, "outside apps need the helper's socket (no peer process)");
  // The number is the caller's from when it connected: a caller that is gone may have left it
  // to a process of someone else.
  auto uid = HttpServer::peerUid();
  auto owner = processUid(*pid);
  if (!uid || !owner || *owner != *uid) {
    return writeText(res, 409, "the calling process is gone");
  }
  log_(base::cat("ipc: outside from ", caller(), " pid ", *pid));
  std::lock_guard<std::mutex> lock(lifecycleMu_);
  if (stopping_) return writeText(res, 503, "helper is shutting down");
  if (auto st = tun_.AdmitOutside(*pid); !st) {
    int status = st.error().As<NotConnected>() != nullptr ? 409 : 500;
    return writeText(res, status, st.error().message());
  }
  writeJSON(res, okJson());
}

void Server::handleDisconnect(httplib::Response& res) {
  log_(base::cat("ipc: disconnect from ", caller()));
  {
    std::lock_guard<std::mutex> lock(lifecycleMu_);
    changeWish(nullptr);
  }
  tun_.Down();
  writeJSON(res, okJson());
}

void Server::handleStatus(httplib::Response& res) {
  StatusResponse s;
  s.state = tun_.State();
  s.stats = tun_.Stats();
  auto since = tun_.Since();
  if (since != std::chrono::system_clock::time_point{}) {
    s.since = std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
  }
  std::tie(s.rxBytes, s.txBytes) = tun_.Counters();
  s.blocked = tun_.Blocked();
  if (s.state == "connected") {
    s.health = tun_.Health();
    s.restored = restored_.load();
  }
  writeJSON(res, toJson(s));
}

void Server::handleQuit(httplib::Response& res) {
  // The answer is sent when this handler returns, before the stop below has closed anything:
  // Run's shutdown lets requests in flight finish.
  writeJSON(res, okJson());
  {
    std::lock_guard<std::mutex> lock(lifecycleMu_);
    changeWish(nullptr);
  }
  if (daemon_) {
    tun_.Down();
  } else {
    triggerQuit();
  }
}

void Server::triggerQuit() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (quit_) return;
    quit_ = true;
  }
  cv_.notify_all();
}

size_t Server::requestsInFlight() { return http_->requestsInFlight(); }
size_t Server::connectionsOpen() { return http_->connectionsOpen(); }
size_t Server::idleConnections() { return http_->idleConnections(); }

int Server::waitListening(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit, [&] { return listening_ || served_; });
  return port_;
}

bool Server::waitReady(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit, [&] { return listening_ || served_; });
  return listening_;
}

base::Status Server::Run() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return base::Error("ipc: server already ran");
    running_ = true;
  }
  auto socketPath = unixSocketPath(addr_);
  auto listenError = [&](const base::Error& cause) {
    if (socketPath) return base::Error::Wrap(base::cat("listen unix ", *socketPath), cause);
    return base::Error::Wrap(base::cat("listen tcp ", addr_), cause);
  };
  std::optional<HostPort> hp;
  if (!socketPath) {
    auto parsed = loopbackAddress(addr_);
    if (!parsed) return listenError(parsed.error());
    hp = *parsed;
  }
  if (token_.size() < kMinTokenLength) {
    return base::Error(base::cat("helper token too short: ", token_.size(),
                                 " characters, at least ", kMinTokenLength, " needed"));
  }
  // From before the port is known to anyone: a stop request by signal can never find the
  // helper listening without its handler.
  std::optional<QuitSignals> signals;
  if (timings_.quitOnSignals) {
    signals.emplace([this](int signo) {
      log_(base::cat("ipc: signal ", signo, " — shutting down helper"));
      triggerQuit();
    });
  }
  if (socketPath) {
    // The folder is made by root and only root may change it: nobody else can put a socket of
    // their own in the helper's place, or take the name while the helper restarts.
    if (auto st = prepareSocketFolder(socketFolderOf(*socketPath), effectiveUid()); !st) {
      return listenError(st.error());
    }
    if (auto bound = http_->bindToUnix(*socketPath); !bound) return listenError(bound.error());
  } else if (auto bound = http_->bindTo(hp->ip, hp->port); !bound) {
    return listenError(bound.error());
  }

  serving_ = std::thread([this] {
    bool ok = http_->serve();
    {
      std::lock_guard<std::mutex> lock(mu_);
      served_ = true;
      serveOk_ = ok;
    }
    cv_.notify_all();
  });
  {
    std::lock_guard<std::mutex> lock(mu_);
    port_ = http_->port();
    listening_ = true;
  }
  cv_.notify_all();
  std::thread watchdog;
  if (!daemon_) watchdog = std::thread([this] { idleWatchdog(); });
  if (restore_) {
    uint64_t wish;
    {
      std::lock_guard<std::mutex> lock(mu_);
      wish = wish_;
    }
    restoring_ = std::thread([this, wish] { restoreLoop(wish); });
  }

  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return quit_ || served_; });
  bool quitting = quit_;
  runEnded_ = true;
  lock.unlock();
  cv_.notify_all();
  if (watchdog.joinable()) watchdog.join();
  if (restoring_.joinable()) restoring_.join();

  if (!quitting) {
    serving_.join();
    if (serveOk_) return base::ok();
    return listenError(base::Error("accept failed"));
  }

  {
    std::lock_guard<std::mutex> stop(lifecycleMu_);  // waits for a bring-up in progress
    stopping_ = true;
  }
  // A stop by signal or by the watchdog while the wish stands: the next helper brings the
  // session back, and the kill switch holds until it does.
  if (wishStands_.load()) {
    log_("ipc: stopping with a session kept to stay connected — the next helper brings it back");
    tun_.Suspend();
  } else {
    tun_.Down();
  }
  http_->beginShutdown();
  lock.lock();
  bool drained = cv_.wait_for(lock, timings_.shutdownGrace, [&] { return served_; });
  lock.unlock();
  // Past the grace period the remaining connections are cut; the serving thread then ends and
  // is joined by the destructor.
  if (!drained) http_->abortConnections();
  return base::ok();
}

void Server::idleWatchdog() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, timings_.tick, [&] { return quit_ || runEnded_; })) return;
    lock.unlock();
    if (guiPid_ > 0) {
      if (!processAlive(guiPid_)) {
        log_(base::cat("ipc: GUI process ", guiPid_, " gone — shutting down helper"));
        triggerQuit();
        return;
      }
    } else {
      auto idle = std::chrono::nanoseconds(nowNanos() - lastSeen_.load());
      if (idle > timings_.idleLimit) {
        log_(base::cat("ipc: GUI idle > ", base::formatDuration(timings_.idleLimit),
                       " — shutting down helper"));
        triggerQuit();
        return;
      }
    }
    lock.lock();
  }
}

}  // namespace ipc
