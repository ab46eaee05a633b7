// HTTP clients over libcurl. Every call blocks its calling thread (never the engine thread) until
// the answer is in, the transfer fails, or the caller's context ends.
//
// Two kinds:
//   - PooledClient: one libcurl multi handle driven by a thread of its own, so all calls share one
//     connection cache (HTTP/2 multiplexing, kept-alive connections, an idle cap and an idle
//     time-out). Used for the named control-plane hosts.
//   - FreshClient: a private multi handle per call, driven by the calling thread; nothing is kept
//     between calls. Used for pinned addresses and for downloads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/context.h"
#include "base/result.h"

namespace backend {

struct Request {
  std::string method;                // "GET", "POST"
  std::string url;                   // full https URL
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is when present
};

// The final answer's head (after redirects).
struct ResponseHead {
  int status = 0;
  std::string statusText;   // "404 Not Found": the code and its reason phrase
  long httpVersion = 0;     // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0, ...
};

// Where an answer goes. begin is called once the final answer's headers are in (or, for an
// answer without a body, when it ends); write gets the body in pieces. Returning false from
// either stops the transfer; that is no error of the transport, the sink knows why it stopped.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual bool begin(const ResponseHead& head) = 0;
  virtual bool write(std::string_view data) = 0;
};

struct ClientOptions {
  std::chrono::milliseconds overall{12000};                 // whole request, redirects included
  std::optional<std::chrono::milliseconds> connectLimit;    // name lookup and TCP connect
  std::optional<std::chrono::milliseconds> handshakeLimit;  // TLS handshake once connected
  bool envProxy = false;     // take a proxy from the environment; otherwise never use one
  bool http2 = true;         // offer HTTP/2 (ALPN), fall back to HTTP/1.1
  std::string connectTo;     // "ADDR:PORT" (IPv6 in brackets): every request goes there
  std::string caFile;        // a PEM file of CAs trusted besides the system's
  long maxIdle = 4;          // pooled: idle connections kept in all
  std::chrono::seconds idleTimeout{30};  // pooled: idle connections closed after this
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends the request and streams the answer into `sink`. Errors: transport failures (refused,
  // reset, name lookup, TLS, time limits) and the context's error once it is done, each as
  // `Get "URL": detail`, with the context's error reachable through Error::Is.
  virtual base::Result<ResponseHead> send(const Context& ctx, const Request& req,
                                          ResponseSink& sink) = 0;
};

class PooledClient final : public HTTPClient {
 public:
  explicit PooledClient(ClientOptions opts);
  ~PooledClient() override;
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  base::Result<ResponseHead> send(const Context& ctx, const Request& req,
                                  ResponseSink& sink) override;

  // Connections opened so far; tests use it to see that connections are reused.
  long connectionsOpened() const;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

class FreshClient final : public HTTPClient {
 public:
  explicit FreshClient(ClientOptions opts) : opts_(std::move(opts)) {}
  base::Result<ResponseHead> send(const Context& ctx, const Request& req,
                                  ResponseSink& sink) override;

 private:
  ClientOptions opts_;
};

// "ADDR:PORT" for CURLOPT_CONNECT_TO-style targets, with an IPv6 address in brackets.
std::string hostPort(std::string_view addr, std::string_view port);

}  // namespace backend
