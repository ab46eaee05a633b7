#include "vlessmini/engine/engine_counters.h"

#include <ctime>

#include "base/json.h"
#include "vlessmini/engine/memory.h"

namespace vlessmini {

void EngineCounters::reset() {
  for (auto* c : {&in_dropped, &out_dropped, &tcp_started, &tcp_connected, &tcp_closed,
                  &tcp_errors, &tcp_rejected, &dns_errors, &dns_blocked, &sni_blocked,
                  &udp_started, &udp_closed, &udp_errors, &udp_rejected, &udp_dropped,
                  &direct_tcp, &direct_udp, &direct_dns, &bypass_sni, &direct_dns_fallback}) {
    c->store(0);
  }
  tcp_active.store(0);
  udp_active.store(0);
}

std::string formatStats(const EngineCounters& c, const DialFigures& dial,
                        const EngineFigures& engine) {
  const int64_t started = c.startedAt.load();
  const int64_t uptime = started == 0 ? 0 : static_cast<int64_t>(std::time(nullptr)) - started;
  const MemoryFigures mem = readMemoryFigures();

  base::Json j = base::Json::object();
  j["running"] = engine.running;
  j["uptime_sec"] = uptime;
  j["in_queue"] = engine.in_queue;
  j["out_queue"] = engine.out_queue;
  j["in_dropped"] = c.in_dropped.load();
  j["out_dropped"] = c.out_dropped.load();
  j["tcp_active"] = c.tcp_active.load();
  j["tcp_started"] = c.tcp_started.load();
  j["tcp_connected"] = c.tcp_connected.load();
  j["tcp_closed"] = c.tcp_closed.load();
  j["tcp_errors"] = c.tcp_errors.load();
  j["tcp_dial_errors"] = dial.tcp_dial_errors;
  j["last_dial_error"] = dial.last_dial_error;
  j["outbound_interface"] = dial.outbound_interface;
  j["reality_errors"] = dial.reality_errors;
  j["vless_header_errors"] = dial.vless_header_errors;
  j["server_flows_refused"] = dial.server_flows_refused;
  j["tcp_rejected"] = c.tcp_rejected.load();
  j["dns_errors"] = c.dns_errors.load();
  j["dns_blocked"] = c.dns_blocked.load();
  j["sni_blocked"] = c.sni_blocked.load();
  j["udp_active"] = c.udp_active.load();
  j["udp_started"] = c.udp_started.load();
  j["udp_closed"] = c.udp_closed.load();
  j["udp_errors"] = c.udp_errors.load();
  j["udp_rejected"] = c.udp_rejected.load();
  j["threads"] = mem.threads;
  j["alloc_bytes"] = mem.alloc_bytes;
  j["sys_bytes"] = mem.sys_bytes;
  j["num_gc"] = mem.num_gc;
  j["udp_dropped"] = c.udp_dropped.load();
  j["direct_tcp"] = c.direct_tcp.load();
  j["direct_udp"] = c.direct_udp.load();
  j["direct_dns"] = c.direct_dns.load();
  j["bypass_sni"] = c.bypass_sni.load();
  j["direct_dns_fallback"] = c.direct_dns_fallback.load();
  return base::dumpCompact(j);
}

}  // namespace vlessmini
