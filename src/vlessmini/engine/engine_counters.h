// The engine's counters and the statistics text the helper's status answer carries. The engine
// owns one EngineCounters and lends it to each run's flows.
// Counters are atomics changed with single adds and read one by one, so the text is not one
// consistent snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vlessmini {

struct EngineCounters {
  std::atomic<uint64_t> in_dropped{0};
  std::atomic<uint64_t> out_dropped{0};
  std::atomic<int64_t> tcp_active{0};  // gauge
  std::atomic<uint64_t> tcp_started{0};
  std::atomic<uint64_t> tcp_connected{0};
  std::atomic<uint64_t> tcp_closed{0};
  std::atomic<uint64_t> tcp_errors{0};
  std::atomic<uint64_t> tcp_rejected{0};
  std::atomic<uint64_t> dns_errors{0};
  std::atomic<uint64_t> dns_blocked{0};
  std::atomic<uint64_t> sni_blocked{0};
  std::atomic<int64_t> udp_active{0};  // gauge
  std::atomic<uint64_t> udp_started{0};
  std::atomic<uint64_t> udp_closed{0};
  std::atomic<uint64_t> udp_errors{0};
  std::atomic<uint64_t> udp_rejected{0};
  // Datagrams from apps dropped because their flow already held as many as it may (a UDP flow
  // whose dial is still running, a DNS flow flooded with queries); the oldest go first.
  std::atomic<uint64_t> udp_dropped{0};
  // Flows that left directly, past the server, by the bypass rules (they count in the tcp_ and
  // udp_ figures above as well), and DNS queries for bypassed names answered by the network's
  // own resolver.
  std::atomic<uint64_t> direct_tcp{0};
  std::atomic<uint64_t> direct_udp{0};
  std::atomic<uint64_t> direct_dns{0};
  // TCP flows sent direct by the server name of their first bytes (TLS server name, HTTP Host).
  std::atomic<uint64_t> bypass_sni{0};
  // Queries for bypassed names that the network's resolver left unanswered, answered through
  // the tunnel instead.
  std::atomic<uint64_t> direct_dns_fallback{0};
  // Unix seconds of the last Start; 0 until the first one.
  std::atomic<int64_t> startedAt{0};

  // Every counter, the gauges included, becomes 0 (startedAt is left alone).
  void reset();
};

// The figures the server dial keeps (connect, handshake and header failures, the last dial error
// and the route label), as the statistics text reads them. The engine's dial record keeps them
// (proxy/dial_record.h) and gives them here.
struct DialFigures {
  uint64_t tcp_dial_errors = 0;
  uint64_t reality_errors = 0;
  uint64_t vless_header_errors = 0;
  // Flows to one of the server's own addresses, refused rather than dialled through the server.
  uint64_t server_flows_refused = 0;
  std::string last_dial_error;
  std::string outbound_interface;
};

// What only the running engine knows.
struct EngineFigures {
  bool running = false;
  int64_t in_queue = 0;
  int64_t out_queue = 0;
};

// One JSON object on one line, the keys in their fixed order.
std::string formatStats(const EngineCounters& c, const DialFigures& dial,
                        const EngineFigures& engine);

}  // namespace vlessmini
