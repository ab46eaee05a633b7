// The helper's control server: the five endpoints over HTTP on the Unix socket in a folder only
// root can create in (or on a loopback TCP address given explicitly, for development and tests),
// the token check, a log line naming the caller's uid for each connect and disconnect, the
// watchdog that ends a helper whose GUI has gone, and the shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/result.h"
#include "ipc/saved_session.h"
#include "ipc/tunnel_control.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace ipc {

class HttpServer;

// The intervals and limits of the server; tests shorten and shrink them.
struct ServerTimings {
  std::chrono::milliseconds tick{5000};           // period of the watchdog's checks
  std::chrono::milliseconds idleLimit{90000};     // no accepted request for longer: quit
  std::chrono::milliseconds shutdownGrace{3000};  // requests in flight may finish within this
  std::chrono::milliseconds headerLimit{5000};    // for reading a request's header
  std::chrono::milliseconds bodyLimit{10000};     // for reading its body, once the header is in
  std::chrono::milliseconds firstByteLimit{2000}; // a new connection that sends nothing is closed
  std::chrono::milliseconds keepAliveIdle{30000}; // a kept-alive connection with no request
  // SIGTERM and SIGINT end Run as a quit does (the tunnel is brought down first). Off in tests
  // that run servers side by side in one process.
  bool quitOnSignals = true;
  // Served at once; at the cap a new connection closes the oldest one not inside a request, and
  // is answered 503 only when every one is inside a request.
  size_t maxConnections = 64;
  size_t maxHeaderBytes = 16 * 1024;  // request line and header lines of one request
  // A session restored at start that fails to come up is tried again after `restoreFirstRetry`,
  // then at doubling intervals up to `restoreMaxRetry`, as long as the wish stands.
  std::chrono::milliseconds restoreFirstRetry{1000};
  std::chrono::milliseconds restoreMaxRetry{60000};
  // Starts a connection's thread (empty: std::thread); tests make it fail.
  std::function<std::thread(std::function<void()>)> startThread;
};

// The shortest token the helper accepts: anything shorter is guessable.
inline constexpr size_t kMinTokenLength = 32;

class Server {
 public:
  Server(std::string addr, std::string token, int64_t guiPid, bool daemon, TunnelControl& tun,
         ServerTimings timings, base::Logger log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address and serves until a quit is requested (then the tunnel is brought
  // down, the HTTP server shut down within the grace period, and no error returned) or serving
  // fails (the error, for instance when the address is not a loopback address or is in use, or
  // when the token is shorter than kMinTokenLength).
  base::Status Run();

  // Waits until Run is listening; the port, or 0 when it did not come to listen within `limit`
  // (or listens on a Unix socket).
  int waitListening(std::chrono::milliseconds limit);
  // Waits until Run is listening, on either kind of address; whether it came to.
  bool waitReady(std::chrono::milliseconds limit);

  // The wish to stay connected, kept in `saved`: a connect with "stay_connected" saves its
  // record; any other connect, a failed one, a "/disconnect" and a "/quit" request remove it (a
  // stop by signal leaves it, so a restarted helper comes back). With `restore`, Run brings that
  // session up by itself once it listens, retrying with a growing pause while the wish stands,
  // and "/status" says "restored" while that session is up. Called before Run.
  void keepSessions(std::shared_ptr<SavedSession> saved, std::optional<session::Params> restore);

  // Asks Run to stop; only the first call counts.
  void triggerQuit();

  // Requests whose header has been read and whose answer is not yet sent, and connections open.
  size_t requestsInFlight();
  size_t connectionsOpen();
  // Connections a new one at the cap could close now (outside a request, nothing unread).
  size_t idleConnections();

 private:
  // The answer to a request for one of the endpoints once its header is in; false leaves it to
  // the router (a "/connect" whose body is still to be read).
  bool onHeader(const httplib::Request& req, httplib::Response& res);
  // `auth` around the handlers: false (and a 403 answer) when the token is refused.
  bool auth(const httplib::Request& req, httplib::Response& res);
  void handlePing(httplib::Response& res);
  void handleConnect(const std::string& body, httplib::Response& res);
  void handleBypass(const std::string& body, httplib::Response& res);
  void handleOutside(const httplib::Request& req, httplib::Response& res);
  void handleDisconnect(httplib::Response& res);
  void handleStatus(httplib::Response& res);
  void handleQuit(httplib::Response& res);
  void idleWatchdog();
  void restoreLoop(uint64_t wish);
  // A new wish (or none) replaces the one standing; under lifecycleMu_.
  void changeWish(const session::Params* stay);

  const std::string addr_;
  const std::string token_;
  const int64_t guiPid_;
  const bool daemon_;
  TunnelControl& tun_;
  const ServerTimings timings_;
  const base::Logger log_;
  std::unique_ptr<HttpServer> http_;

  // Time of the last accepted request, on the monotonic clock, in nanoseconds.
  std::atomic<int64_t> lastSeen_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;      // the stop signal, set at most once
  bool served_ = false;    // the serving thread has ended
  bool serveOk_ = false;   // ... after a shutdown rather than a failure
  bool runEnded_ = false;  // tells the watchdog that Run is returning
  int port_ = 0;
  bool listening_ = false;
  bool running_ = false;   // Run was called
  std::thread serving_;

  // Taken around every bring-up and by the stop path, so that no connect can start once the
  // final tear-down has begun.
  std::mutex lifecycleMu_;
  bool stopping_ = false;

  std::shared_ptr<SavedSession> saved_;     // null: no wish is kept
  std::optional<session::Params> restore_;  // the session to bring up at start
  uint64_t wish_ = 0;                       // changes with every connect and disconnect; mu_
  std::atomic<bool> wishStands_{false};     // a kept session is to survive this helper
  std::atomic<bool> restored_{false};       // the session up now is the one restored
  std::thread restoring_;
};

// Makes the server for helper mode: `addr` such as "unix:/run/quorvantis/helper.sock" (the
// folder is made when it is missing and must be this user's alone) or "127.0.0.1:0", the token (at least
// kMinTokenLength characters, else Run refuses to start), the GUI's process id (0 or less:
// none), daemon mode.
std::unique_ptr<Server> NewServer(const std::string& addr, const std::string& token,
                                  int64_t guiPid, bool daemon, TunnelControl& tun,
                                  ServerTimings timings = {},
                                  base::Logger log = base::stderrLogger());

}  // namespace ipc
