#include "vlessmini/proxy/dial_default.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "tls/stream.h"
#include "vlessmini/codec/ip_literal.h"
#include "vlessmini/proxy/fast_open.h"

namespace vlessmini {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One connect attempt, shared with the deadline's handler, which may run after the attempt.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : sock(ex) {}
  asio::ip::tcp::socket sock;
  bool timedOut = false;
};

}  // namespace

base::Result<std::vector<asio::ip::address_v4>> resolveServerIPv4(const std::string& host) {
  std::vector<asio::ip::address_v4> out;
  if (auto lit = parseIPLiteral(host)) {
    if (lit->v4) out.push_back(asio::ip::address_v4({lit->bytes[0], lit->bytes[1], lit->bytes[2], lit->bytes[3]}));
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Error(base::cat("lookup ", host, ": ", gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) return base::Error(base::cat("lookup ", host, ": no IPv4 address"));
  return out;
}

asio::awaitable<base::Result<asio::ip::tcp::socket>> dialUpstreamTCP(
    std::string address, std::vector<asio::ip::address_v4> addrs, uint16_t port,
    std::chrono::steady_clock::duration limit) {
  std::string prefix = base::cat("dial tcp4 ", address, ": ");
  if (addrs.empty()) co_return base::Error(prefix + "no suitable address found");
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(ex);
  base::Error last("");
  for (const auto& a : addrs) {
    auto attempt = std::make_shared<Attempt>(ex);
    timer.expires_at(deadline);
    timer.async_wait([attempt](std::error_code ec) {
      if (ec) return;
      attempt->timedOut = true;
      std::error_code ignored;
      attempt->sock.cancel(ignored);
    });
    asio::ip::tcp::endpoint ep(a, port);
    std::error_code opened;
    attempt->sock.open(asio::ip::tcp::v4(), opened);
    if (!opened && prepareFastOpen(attempt->sock, ep) == FastOpen::connected) {
      timer.cancel();
      co_return std::move(attempt->sock);
    }
    auto [ec] = co_await attempt->sock.async_connect(ep, kTuple);
    timer.cancel();
    if (!ec) co_return std::move(attempt->sock);
    std::string where = addrs.size() > 1 ? base::cat(" (", ep.address().to_string(), ")") : "";
    if (attempt->timedOut) co_return base::Error(prefix + "i/o timeout" + where);
    if (ec == asio::error::operation_aborted) co_return tls::asioError(ec);  // the caller's cancel
    last = base::Error::WithDetail(prefix + "connect: " + ec.message() + where, ec);
  }
  co_return last;
}

void shutdownSocket(asio::ip::tcp::socket::native_handle_type fd) { ::shutdown(fd, SHUT_RDWR); }

base::Status setServerSocketOptions(asio::ip::tcp::socket& sock, std::chrono::seconds keepAlive) {
  std::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec) sock.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return tls::asioError(ec);
  int secs = static_cast<int>(keepAlive.count());
  int fd = sock.native_handle();
#ifdef TCP_KEEPIDLE
  int idleOpt = TCP_KEEPIDLE;
#else
  int idleOpt = TCP_KEEPALIVE;  // the same setting under its macOS name
#endif
  if (setsockopt(fd, IPPROTO_TCP, idleOpt, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return base::Error("set keep-alive period failed");
  }
  return base::ok();
}

}  // namespace vlessmini
