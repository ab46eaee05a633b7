#include "backend/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "backend/socket_state.h"
#include "base/format.h"
#include "base/sleep_clock.h"

namespace backend {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reason phrases for answers that carry none (HTTP/2 has no reason phrase).
const char* standardReason(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// "Get", "Post": the method as error texts name the operation.
std::string opWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    w.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return w;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// One request in flight: the easy handle, what it reports back, and why it ended.
struct Transfer {
  Transfer(const Context& c, const ClientOptions& o, const Request& r, ResponseSink& s)
      : ctx(c), opts(o), req(r), sink(s), started(Clock::now()) {}
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const Context& ctx;
  const ClientOptions& opts;
  const Request& req;
  ResponseSink& sink;
  Clock::time_point started;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  ResponseHead head;
  bool sawLocation = false;
  bool begun = false;
  bool sinkStopped = false;
  bool ready = false;  // connected (and TLS done) or a kept-alive connection picked up
  std::vector<curl_socket_t> sockets;          // made for this transfer while connecting
  std::optional<Clock::time_point> connectedAt;  // when one of them was first seen connected

  std::optional<base::Error> stopErr;  // a limit of ours or the context ended it
  CURLcode code = CURLE_OK;
  bool finished = false;
};

void beginSink(Transfer& t) {
  t.begun = true;
  long version = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
  t.head.httpVersion = version;
  if (!t.sink.begin(t.head)) t.sinkStopped = true;
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  size_t total = size * n;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404": a new answer (after 1xx or a redirect).
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    int code = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    std::string_view reason = i < rest.size() ? rest.substr(i + 1) : "";
    t.head.status = code;
    t.head.statusText = base::cat(code, " ", reason.empty() ? standardReason(code) : reason);
    t.sawLocation = false;
  } else if (line.empty()) {
    bool informational = t.head.status < 200;
    bool followed = t.head.status >= 300 && t.head.status < 400 && t.sawLocation;
    if (!informational && !followed && !t.begun) {
      beginSink(t);
      if (t.sinkStopped) return 0;
    }
  } else if (startsWithNoCase(line, "location:")) {
    t.sawLocation = true;
  }
  return total;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  if (!t.begun) beginSink(t);
  if (t.sinkStopped) return 0;
  if (!t.sink.write(std::string_view(data, size * n))) {
    t.sinkStopped = true;
    return 0;
  }
  return size * n;
}

int onReady(void* ud, char*, char*, int, int) {
  static_cast<Transfer*>(ud)->ready = true;
  return CURL_PREREQFUNC_OK;
}

int onSocket(void* ud, curl_socket_t fd, curlsocktype) {
  static_cast<Transfer*>(ud)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// Adds the extra CA file to the store of each new TLS context, keeping the system's CAs.
CURLcode onSSLContext(CURL*, void* sslctx, void* ud) {
  const auto& file = *static_cast<const std::string*>(ud);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (store == nullptr || X509_STORE_load_file(store, file.c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

std::optional<base::Error> setup(Transfer& t, bool pooled) {
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return base::Error("curl: cannot make a transfer");
  CURL* e = t.easy;
  const ClientOptions& o = t.opts;
  const Request& r = t.req;

  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS: an answer of the service (or of someone in the middle of a
  // plain request) must not send the client to an unauthenticated address.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onReady);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);

  if (r.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  // libcurl adds "Expect: 100-continue" to large bodies; the service answers at once anyway.
  t.headers = curl_slist_append(t.headers, "Expect:");
  for (const auto& h : r.headers) t.headers = curl_slist_append(t.headers, h.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   o.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                           : static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (o.http2 && pooled) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  // An empty proxy name switches proxies off even when the environment names one.
  if (!o.envProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");

  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.overall.count()));
  milliseconds connectPhase = o.overall;
  if (o.connectLimit || o.handshakeLimit) {
    connectPhase = o.connectLimit.value_or(o.overall) + o.handshakeLimit.value_or(o.overall);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(connectPhase, o.overall).count()));
  if (pooled) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idleTimeout.count()));
  } else {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!o.connectTo.empty()) {
    // An empty host and port in the rule match every URL, redirects included.
    std::string rule = "::" + o.connectTo;
    t.connectTo = curl_slist_append(nullptr, rule.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connectTo);
  }
  if (!o.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &o.caFile);
  }
  return std::nullopt;
}

// Our own limits, checked while the transfer runs: the caller's context, the time to connect and
// the time for the TLS handshake once connected (libcurl only knows both together).
std::optional<base::Error> limitExceeded(Transfer& t, Clock::time_point now) {
  if (auto err = t.ctx.err()) return err;
  if (t.ready) return std::nullopt;
  if (!t.connectedAt) {
    for (curl_socket_t fd : t.sockets) {
      if (socketConnected(fd)) {
        t.connectedAt = now;
        break;
      }
    }
  }
  if (!t.connectedAt) {
    if (t.opts.connectLimit && now - t.started > *t.opts.connectLimit) {
      return base::Error(
          base::cat("connect timeout after ", base::formatDuration(*t.opts.connectLimit)));
    }
    return std::nullopt;
  }
  if (t.opts.handshakeLimit && now - *t.connectedAt > *t.opts.handshakeLimit) {
    return base::Error("TLS handshake timeout");
  }
  return std::nullopt;
}

// The outcome of a finished transfer.
base::Result<ResponseHead> outcome(Transfer& t) {
  std::string op = base::cat(opWord(t.req.method), " ", base::quote(t.req.url));
  if (t.stopErr) return base::Error::Wrap(op, *t.stopErr);
  if (t.code == CURLE_OK || (t.code == CURLE_WRITE_ERROR && t.sinkStopped)) {
    // An answer without a body never reached the sink; tell it now (a download makes its file).
    if (!t.begun) beginSink(t);
    return t.head;
  }
  std::string detail = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(t.code);
  return base::Error(base::cat(op, ": ", detail));
}

// One round over a multi handle: run libcurl, collect finished transfers, enforce our limits.
// Calls finish(t) for each transfer that ended; finish must remove it from `active`.
template <class Finish>
void drive(CURLM* multi, std::vector<Transfer*>& active, Finish&& finish) {
  int running = 0;
  curl_multi_perform(multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    t->code = msg->data.result;
    finish(t);
  }
  auto now = Clock::now();
  std::vector<Transfer*> over;
  for (Transfer* t : active) {
    if (auto err = limitExceeded(*t, now)) {
      t->stopErr = std::move(err);
      over.push_back(t);
    }
  }
  for (Transfer* t : over) finish(t);
}

constexpr int kPollMs = 100;  // how soon a cancelled context or a phase limit is noticed

}  // namespace

std::string hostPort(std::string_view addr, std::string_view port) {
  if (addr.find(':') != std::string_view::npos) return base::cat("[", addr, "]:", port);
  return base::cat(addr, ":", port);
}

// ---- FreshClient

base::Result<ResponseHead> FreshClient::send(const Context& ctx, const Request& req,
                                             ResponseSink& sink) {
  globalInit();
  Transfer t(ctx, opts_, req, sink);
  if (auto err = ctx.err()) {
    t.stopErr = err;
    return outcome(t);
  }
  if (auto err = setup(t, false)) return *err;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return base::Error("curl: cannot make a transfer");
  curl_multi_add_handle(multi, t.easy);
  std::vector<Transfer*> active{&t};
  auto finish = [&](Transfer* done) {
    curl_multi_remove_handle(multi, done->easy);
    done->finished = true;
    active.clear();
  };
  while (!t.finished) {
    drive(multi, active, finish);
    if (!t.finished) curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  curl_multi_cleanup(multi);
  return outcome(t);
}

// ---- PooledClient

struct PooledClient::Loop {
  explicit Loop(ClientOptions o) : opts(std::move(o)) {
    globalInit();
    multi = newMulti();
    thread = std::thread([this] { run(); });
  }
  ~Loop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
      if (multi != nullptr) curl_multi_wakeup(multi);
    }
    thread.join();
  }

  CURLM* newMulti() const {
    CURLM* m = curl_multi_init();
    if (m == nullptr) return nullptr;
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, opts.maxIdle);
    curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    return m;
  }

  void finish(Transfer* t) {
    curl_multi_remove_handle(multi, t->easy);
    if (t->stopErr == std::nullopt) {
      long n = 0;
      curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &n);
      opened += n;
    }
    active.erase(std::remove(active.begin(), active.end(), t), active.end());
    {
      std::lock_guard<std::mutex> lock(mu);
      t->finished = true;
    }
    cv.notify_all();
  }

  // Closes every pooled connection by starting a fresh cache; false when it could not, or a
  // request came in meanwhile (the loop looks at that first).
  bool freshCache() {
    CURLM* fresh = newMulti();
    CURLM* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (pending.empty() && fresh != nullptr) {
        old = multi;
        multi = fresh;
        fresh = nullptr;
      }
    }
    if (fresh != nullptr) curl_multi_cleanup(fresh);
    if (old == nullptr) return false;
    curl_multi_cleanup(old);
    return true;
  }

  void run() {
    // How long the pool has been idle is read from the sleep-counting clock: after a sleep its
    // connections are as old as the night was long, and the servers (or a NAT on the way) have
    // long dropped them.
    using IdleClock = base::SleepClock;
    auto lastUse = IdleClock::now();
    bool mayHoldConnections = false;
    for (;;) {
      std::deque<Transfer*> incoming;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) break;
        incoming.swap(pending);
      }
      // The first request after a long idle spell (a wake, say) gets new connections rather
      // than the pool's old ones, which libcurl's own clock may still count as fresh.
      if (!incoming.empty() && active.empty() && mayHoldConnections &&
          IdleClock::now() >= lastUse + opts.idleTimeout) {
        CURLM* fresh = newMulti();
        if (fresh != nullptr) {
          CURLM* old = nullptr;
          {
            std::lock_guard<std::mutex> lock(mu);
            old = multi;
            multi = fresh;
          }
          curl_multi_cleanup(old);
          mayHoldConnections = false;
        }
      }
      for (Transfer* t : incoming) {
        active.push_back(t);
        curl_multi_add_handle(multi, t->easy);
      }
      drive(multi, active, [this](Transfer* t) { finish(t); });

      auto now = IdleClock::now();
      int waitMs = kPollMs;
      if (!active.empty()) {
        lastUse = now;
        mayHoldConnections = true;
      } else if (mayHoldConnections) {
        // libcurl only prunes stale connections when it opens new ones; once every connection
        // has been idle for the whole time-out, close them all by starting a fresh cache.
        auto due = lastUse + opts.idleTimeout;
        if (now >= due) {
          if (freshCache()) mayHoldConnections = false;
          continue;
        }
        waitMs = static_cast<int>(
            std::chrono::duration_cast<milliseconds>(due - now).count() + 1);
      } else {
        waitMs = 60 * 60 * 1000;  // nothing to do until a request wakes us
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    // Closing: whatever is still in flight ends with an error so no caller waits forever.
    while (!active.empty()) {
      Transfer* t = active.front();
      t->stopErr = base::Error("client closed");
      finish(t);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      for (Transfer* t : pending) {
        t->stopErr = base::Error("client closed");
        t->finished = true;
      }
      pending.clear();
    }
    cv.notify_all();
    curl_multi_cleanup(multi);
    multi = nullptr;
  }

  ClientOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Transfer*> pending;  // guarded by mu
  bool stopping = false;          // guarded by mu
  CURLM* multi = nullptr;         // swapped by the loop thread under mu; woken by callers under mu
  std::vector<Transfer*> active;  // loop thread only
  std::atomic<long> opened{0};
  std::thread thread;
};

PooledClient::PooledClient(ClientOptions opts) : loop_(std::make_unique<Loop>(std::move(opts))) {}
PooledClient::~PooledClient() = default;

long PooledClient::connectionsOpened() const { return loop_->opened.load(); }

base::Result<ResponseHead> PooledClient::send(const Context& ctx, const Request& req,
                                              ResponseSink& sink) {
  Transfer t(ctx, loop_->opts, req, sink);
  if (auto err = ctx.err()) {
    t.stopErr = err;
    return outcome(t);
  }
  if (auto err = setup(t, true)) return *err;
  std::unique_lock<std::mutex> lock(loop_->mu);
  if (loop_->stopping || loop_->multi == nullptr) return base::Error("client closed");
  loop_->pending.push_back(&t);
  curl_multi_wakeup(loop_->multi);
  loop_->cv.wait(lock, [&] { return t.finished; });
  lock.unlock();
  return outcome(t);
}

}  // namespace backend
