// Arbitrary bytes as IP packets into the stack. The input is a run of records: a flag byte, a
// 2-byte length and that many packet bytes. With the flag's low bit set the IP and TCP/UDP
// checksums are filled in first, so the fuzzer reaches the TCP and UDP state machines instead of
// stopping at checksum checks. Connections and flows are accepted, read once and closed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "netstack/stack.h"
#include "netstack/tcp_conn.h"
#include "netstack/udp_conn.h"

namespace {

using netstack::TcpConn;
using netstack::UdpConn;

class ReadOnceAndClose : public netstack::FlowHandler {
 public:
  explicit ReadOnceAndClose(asio::io_context& io) : io_(io) {}
  asio::awaitable<void> HandleTCP(std::shared_ptr<TcpConn> c) override {
    c->SetReadDeadline(std::chrono::steady_clock::now());
    uint8_t buf[512];
    (void)co_await c->Read(buf);
    (void)co_await c->Write({buf, 16});
    c->Close();
  }
  void HandleUDP(std::shared_ptr<UdpConn> c) override {
    asio::co_spawn(io_, echoOnce(std::move(c)), asio::detached);
  }
  asio::awaitable<void> echoOnce(std::shared_ptr<UdpConn> c) {
    uint8_t buf[2048];
    auto r = co_await c->Read(buf);
    if (r.ok()) (void)co_await c->Write({buf, r.value()});
    c->Close();
  }

 private:
  asio::io_context& io_;
};

uint32_t sum(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) acc += static_cast<uint32_t>(p[n - 1] << 8);
  return acc;
}
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void fixTransport(uint8_t* seg, size_t len, uint8_t proto, uint32_t pseudo) {
  size_t at;
  if (proto == 6 && len >= 20) {
    at = 16;
  } else if (proto == 17 && len >= 8) {
    at = 6;
  } else {
    return;
  }
  put16(seg + at, 0);
  pseudo += proto + static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  put16(seg + at, fold(sum(seg, len, pseudo)));
}

void fixChecksums(std::vector<uint8_t>& b) {
  if (b.empty()) return;
  uint8_t* p = b.data();
  if ((p[0] >> 4) == 4 && b.size() >= 20) {
    const size_t ihl = static_cast<size_t>(p[0] & 0xf) * 4;
    const size_t total = static_cast<size_t>(p[2] << 8 | p[3]);
    if (ihl < 20 || ihl > b.size() || total < ihl || total > b.size()) return;
    put16(p + 10, 0);
    put16(p + 10, fold(sum(p, ihl)));
    if ((p[6] & 0x3f) != 0 || p[7] != 0) return;  // fragments: the transport sum spans them all
    fixTransport(p + ihl, total - ihl, p[9], sum(p + 12, 8));
  } else if ((p[0] >> 4) == 6 && b.size() >= 40) {
    const size_t plen = static_cast<size_t>(p[4] << 8 | p[5]);
    if (40 + plen > b.size()) return;
    fixTransport(p + 40, plen, p[6], sum(p + 8, 32));
  }
}

struct World {
  asio::io_context io;
  std::unique_ptr<netstack::Stack> stack;
  World() {
    auto r = netstack::Stack::Create(io.get_executor(),
                                     netstack::Link{1500, [](std::span<const uint8_t>) {}},
                                     std::make_shared<ReadOnceAndClose>(io), netstack::Options{});
    if (!r.ok()) __builtin_trap();
    stack = std::move(r.value());
  }
};

}  // namespace

// lwIP links the fragments of an IPv6 datagram awaiting reassembly through packed headers it
// writes over the packets, which puts each next pointer 4 bytes off pointer alignment.
// LeakSanitizer follows only aligned pointers by default, so every fragment after the first of a
// datagram still being reassembled looks leaked: in the check at exit (which libFuzzer then
// reports against an empty input, since none is running) and in libFuzzer's own leak checks.
extern "C" const char* __lsan_default_options() { return "use_unaligned=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  std::vector<uint8_t> packet;
  while (size >= 3) {
    const uint8_t flags = data[0];
    size_t len = static_cast<size_t>(data[1] << 8 | data[2]);
    data += 3;
    size -= 3;
    len = std::min(len, size);
    packet.assign(data, data + len);
    data += len;
    size -= len;
    if (flags & 1) fixChecksums(packet);
    world->stack->Input(packet);
    world->io.restart();
    world->io.poll();
  }
  return 0;
}
