#include "vlessmini/proxy/dial_default.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "base/ip_literal.h"
#include "tls/stream.h"
#include "vlessmini/proxy/fast_open.h"
#include "vlessmini/proxy/outbound_device.h"

namespace vlessmini {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The attempts of one dial. Owned by the dial alone: the completion handlers of its sockets and
// timers hold it weakly, since they may run after the dial has returned (and closed everything).
// Everything runs on the dial's executor. Once `finished` is set the handlers do nothing.
struct Race : std::enable_shared_from_this<Race> {
  Race(const asio::any_io_executor& ex, std::vector<asio::ip::address_v4> a, uint16_t p,
       UpstreamDialOptions o)
      : addrs(std::move(a)), port(p), options(std::move(o)), stagger(ex), deadline(ex), wake(ex) {}

  std::vector<asio::ip::address_v4> addrs;
  uint16_t port;
  UpstreamDialOptions options;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;  // one per attempt started
  size_t failed = 0;
  bool finished = false;
  bool timedOut = false;
  std::optional<asio::ip::tcp::socket> winner;
  std::string lastError;  // "connect: ..." of the last attempt that failed
  std::error_code lastCode;
  asio::steady_timer stagger;
  asio::steady_timer deadline;
  asio::steady_timer wake;  // the dial waits on it; finish() ends the wait

  void startNext() {
    if (finished) return;
    stagger.cancel();
    if (sockets.size() >= addrs.size()) return;
    const size_t i = sockets.size();
    const asio::ip::tcp::endpoint ep(addrs[i], port);
    auto& sock = sockets.emplace_back(std::make_unique<asio::ip::tcp::socket>(wake.get_executor()));
    std::error_code ec;
    sock->open(asio::ip::tcp::v4(), ec);
    base::Status bound = base::ok();
    if (!ec && !options.device.empty()) bound = bindSocketToDevice(sock->native_handle(), options.device);
    if (ec || !bound.ok()) {
      // Reported like a failed connect; the next address gets its turn at once.
      asio::post(wake.get_executor(), [weak = weak_from_this(), i, ec, bound] {
        if (auto self = weak.lock()) self->attemptFailed(i, ec ? ec.message() : bound.error().message(), ec);
      });
      return;
    }
    if (prepareFastOpen(*sock, ep) == FastOpen::connected) {
      // A fast-open connect returns at once: whether the server answers shows in the handshake.
      winner.emplace(std::move(*sock));
      finish();
      return;
    }
    sock->async_connect(ep, [weak = weak_from_this(), i](std::error_code ec) {
      auto self = weak.lock();
      if (!self || self->finished) return;
      if (!ec) {
        self->winner.emplace(std::move(*self->sockets[i]));
        self->finish();
        return;
      }
      self->attemptFailed(i, ec.message(), ec);
    });
    if (sockets.size() < addrs.size()) {
      stagger.expires_after(options.stagger);
      stagger.async_wait([weak = weak_from_this()](std::error_code ec) {
        auto self = weak.lock();
        if (!ec && self) self->startNext();
      });
    }
  }

  void attemptFailed(size_t i, const std::string& why, std::error_code ec) {
    if (finished) return;
    std::string where = addrs.size() > 1 ? base::cat(" (", addrs[i].to_string(), ")") : "";
    lastError = base::cat("connect: ", why, where);
    lastCode = ec;
    if (++failed == addrs.size()) {
      finish();
    } else {
      startNext();
    }
  }

  void finish() {
    if (finished) return;
    finished = true;
    stagger.cancel();
    deadline.cancel();
    for (auto& s : sockets) {
      std::error_code ignored;
      if (s->is_open()) s->close(ignored);
    }
    wake.cancel();
  }
};

}  // namespace

base::Result<std::vector<asio::ip::address_v4>> resolveServerIPv4(const std::string& host) {
  std::vector<asio::ip::address_v4> out;
  if (auto lit = base::parseIPLiteral(host)) {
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
    std::chrono::steady_clock::duration limit, UpstreamDialOptions options) {
  std::string prefix = base::cat("dial tcp4 ", address, ": ");
  if (addrs.empty()) co_return base::Error(prefix + "no suitable address found");
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, std::move(addrs), port, std::move(options));
  race->deadline.expires_after(limit);
  race->deadline.async_wait([weak = std::weak_ptr<Race>(race)](std::error_code ec) {
    auto race = weak.lock();
    if (ec || !race || race->finished) return;
    race->timedOut = true;
    race->finish();
  });
  race->startNext();
  if (!race->finished) {
    race->wake.expires_at(asio::steady_timer::time_point::max());
    // The awaiting coroutine's cancellation ends this wait without finishing the race.
    auto [ec] = co_await race->wake.async_wait(kTuple);
    (void)ec;
  }
  if (!race->finished) {
    race->finish();
    co_return tls::asioError(asio::error::operation_aborted);
  }
  if (race->winner) co_return std::move(*race->winner);
  if (race->timedOut) {
    // The address still waited for, when there are several, as before.
    std::string where;
    if (race->addrs.size() > 1) where = base::cat(" (", race->addrs[race->sockets.size() - 1].to_string(), ")");
    co_return base::Error(prefix + "i/o timeout" + where);
  }
  co_return base::Error::WithDetail(prefix + race->lastError, race->lastCode);
}

asio::awaitable<base::Result<asio::ip::tcp::socket>> dialUpstreamTCP(
    std::string address, std::vector<asio::ip::address_v4> addrs, uint16_t port,
    std::chrono::steady_clock::duration limit) {
  UpstreamDialOptions defaults;
  return dialUpstreamTCP(std::move(address), std::move(addrs), port, limit, defaults);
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
