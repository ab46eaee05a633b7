// The platform functions lwIP needs without an OS layer: a millisecond clock, a random source for
// its own choices, unpredictable initial sequence numbers and a fatal assertion.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/rand_token.h"
#include "lwip/arch.h"
#include "lwip/ip_addr.h"
#include "netstack/siphash.h"

namespace {

const netstack::SipKey& secretKey() {
  static const netstack::SipKey key = [] {
    netstack::SipKey k{};
    auto tok = base::randToken();
    if (!tok.ok()) {
      base::logLine("net: no secure random source for TCP sequence numbers");
      std::abort();
    }
    const std::string& hex = tok.value();
    for (size_t i = 0; i < k.size(); ++i) {
      k[i] = static_cast<uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    }
    return k;
  }();
  return key;
}

const auto kStart = std::chrono::steady_clock::now();

}  // namespace

extern "C" u32_t sys_now(void) {
  return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - kStart)
                                .count());
}

extern "C" uint32_t netstack_rand(void) {
  static std::atomic<uint64_t> counter{0};
  uint64_t c = counter.fetch_add(1, std::memory_order_relaxed);
  uint8_t in[8];
  std::memcpy(in, &c, sizeof c);
  return static_cast<uint32_t>(netstack::sipHash24(secretKey(), in, sizeof in) >> 16);
}

// RFC 6528: a clock that advances every 4 microseconds plus a keyed hash of the connection's
// addresses and ports, so sequence numbers are neither guessable nor reused by a new incarnation.
extern "C" u32_t netstack_tcp_isn(const ip_addr_t* local_ip, u16_t local_port,
                                  const ip_addr_t* remote_ip, u16_t remote_port) {
  uint8_t in[36];
  size_t n = 0;
  auto addr = [&](const ip_addr_t* a) {
    if (IP_IS_V6(a)) {
      std::memcpy(in + n, ip_2_ip6(a)->addr, 16);
      n += 16;
    } else {
      std::memcpy(in + n, &ip_2_ip4(a)->addr, 4);
      n += 4;
    }
  };
  addr(local_ip);
  addr(remote_ip);
  std::memcpy(in + n, &local_port, 2);
  std::memcpy(in + n + 2, &remote_port, 2);
  n += 4;
  const uint64_t micros = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::steady_clock::now().time_since_epoch())
                                                    .count());
  return static_cast<u32_t>(micros / 4) + static_cast<u32_t>(netstack::sipHash24(secretKey(), in, n));
}

extern "C" void netstack_assert_failed(const char* message, const char* file, int line) {
  base::logLine(base::cat("net: lwIP assertion \"", message, "\" failed at ", file, ":", line));
  std::abort();
}
