#include "vlessmini/proxy/plain_tcp_dialer.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/error.h"
#include "netstack/errors.h"
#include "tls/stream.h"
#include "vlessmini/proxy/outbound_device.h"

namespace vlessmini {
namespace {

base::Error ioError(const std::error_code& ec) {
  if (ec == asio::error::eof) return netstack::errEOF();
  return base::Error(ec.message());
}

class TcpStream : public ProxyStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s) : s_(std::move(s)) {
    // Read directly while the socket has bytes; the reactor only when it has none.
    std::error_code ignored;
    s_.non_blocking(true, ignored);
  }
  ~TcpStream() override { Close(); }

  asio::awaitable<base::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    std::error_code ec;
    size_t n = s_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                      asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return ioError(ec);
    // A stream socket's read gives less than asked only when it took all there was.
    dry_ = n < buf.size();
    co_return n;
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) override {
    std::error_code ec;
    co_await asio::async_write(s_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ioError(ec);
    co_return data.size();
  }

  void Close() override {
    std::error_code ec;
    s_.close(ec);
  }

  // From the last read, without asking the kernel; a wait after a guess that was wrong (bytes
  // came meanwhile) ends at once.
  bool ReadWouldWait() override { return s_.is_open() && dry_; }

  asio::awaitable<void> WaitReadable() override {
    if (!ReadWouldWait()) co_return;
    co_await tls::waitSocketReadable(s_);
    dry_ = false;
  }

 private:
  asio::ip::tcp::socket s_;
  // The last read took all the socket had; so is a socket just connected, on which nothing is
  // expected before the first write.
  bool dry_ = true;
};

// Datagrams to and from one destination, framed on the stream side.
class UdpStream : public ProxyStream {
 public:
  explicit UdpStream(asio::ip::udp::socket s) : s_(std::move(s)) {}
  ~UdpStream() override { Close(); }

  asio::awaitable<base::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (pendingOff_ == pending_.size()) {
      pending_.resize(2 + 65536);
      std::error_code ec;
      size_t n = co_await s_.async_receive(asio::buffer(pending_.data() + 2, 65536),
                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ioError(ec);
      n = std::min<size_t>(n, 65535);
      pending_[0] = static_cast<uint8_t>(n >> 8);
      pending_[1] = static_cast<uint8_t>(n);
      pending_.resize(2 + n);
      pendingOff_ = 0;
    }
    const size_t take = std::min(buf.size(), pending_.size() - pendingOff_);
    std::memcpy(buf.data(), pending_.data() + pendingOff_, take);
    pendingOff_ += take;
    co_return take;
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) override {
    inbox_.insert(inbox_.end(), data.begin(), data.end());
    size_t off = 0;
    while (inbox_.size() - off >= 2) {
      const size_t len = (size_t{inbox_[off]} << 8) | inbox_[off + 1];
      if (inbox_.size() - off - 2 < len) break;
      std::error_code ec;
      co_await s_.async_send(asio::buffer(inbox_.data() + off + 2, len),
                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ioError(ec);
      off += 2 + len;
    }
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(off));
    co_return data.size();
  }

  void Close() override {
    std::error_code ec;
    s_.close(ec);
  }

 private:
  asio::ip::udp::socket s_;
  base::Bytes pending_;
  size_t pendingOff_ = 0;
  base::Bytes inbox_;
};

// The options' binding and mark on a socket just opened.
base::Status prepareSocket(int fd, const PlainTCPDialer::Options& o) {
  if (o.mark != 0) {
    if (auto st = markSocket(fd, o.mark); !st.ok()) return st;
  }
  if (o.physicalInterface) {
    const std::string ifname = o.physicalInterface->serverInterface();
    if (!ifname.empty()) return bindSocketToDevice(fd, ifname);
  }
  return base::ok();
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<ProxyStream>>> PlainTCPDialer::Dial(
    EngineContext& ctx, uint8_t command, const Destination& dest) {
  std::error_code ec;
  const auto addr = asio::ip::make_address(dest.host, ec);
  if (ec) co_return base::Error("dial " + dest.host + ": " + ec.message());
  if (ctx.cancelled()) co_return base::Error("context canceled");

  if (command == kCommandUDP) {
    asio::ip::udp::socket s(ex_);
    s.open(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (ec) co_return base::Error("dial udp " + dest.host + ": " + ec.message());
    if (auto st = prepareSocket(s.native_handle(), options_); !st.ok()) {
      co_return base::Error::Wrap("dial udp " + dest.host, st.error());
    }
    s.connect({addr, dest.port}, ec);
    if (ec) co_return base::Error("dial udp " + dest.host + ": " + ec.message());
    co_return std::unique_ptr<ProxyStream>(std::make_unique<UdpStream>(std::move(s)));
  }

  auto s = std::make_shared<asio::ip::tcp::socket>(ex_);
  if (options_.mark != 0 || options_.physicalInterface) {
    s->open(addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    if (ec) co_return base::Error("dial tcp " + dest.host + ": " + ec.message());
    if (auto st = prepareSocket(s->native_handle(), options_); !st.ok()) {
      co_return base::Error::Wrap("dial tcp " + dest.host, st.error());
    }
  }
  auto timer = std::make_shared<asio::steady_timer>(ex_, connectLimit_);
  auto timedOut = std::make_shared<bool>(false);
  timer->async_wait([s, timedOut](std::error_code e) {
    if (e) return;
    *timedOut = true;
    std::error_code ignored;
    s->close(ignored);
  });
  auto reg = ctx.onCancel([s] {
    std::error_code ignored;
    s->close(ignored);
  });
  const asio::ip::tcp::endpoint ep(addr, dest.port);
  co_await s->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  timer->cancel();
  reg.reset();
  if (!ec && !s->is_open()) ec = asio::error::operation_aborted;
  if (ec) {
    std::string why = *timedOut ? "i/o timeout" : ctx.cancelled() ? "context canceled" : ec.message();
    co_return base::Error("dial tcp " + dest.host + ":" + std::to_string(dest.port) + ": " + why);
  }
  s->set_option(asio::ip::tcp::no_delay(true), ec);
  co_return std::unique_ptr<ProxyStream>(std::make_unique<TcpStream>(std::move(*s)));
}

}  // namespace vlessmini
