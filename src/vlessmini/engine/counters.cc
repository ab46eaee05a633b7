#include "vlessmini/engine/counters.h"

#include <mutex>

namespace vlessmini {

namespace {

std::mutex lastDialErrorMu;
std::string lastDialErrorText;

std::mutex outboundInterfaceMu;
std::string outboundInterfaceLabel;

}  // namespace

Counters& counters() {
  static Counters c;
  return c;
}

void setLastDialError(const std::optional<base::Error>& err) {
  std::string text = err ? err->message() : std::string();
  if (text.size() > kLastDialErrorMax) text.resize(kLastDialErrorMax);
  std::lock_guard lock(lastDialErrorMu);
  lastDialErrorText = std::move(text);
}

std::string lastDialError() {
  std::lock_guard lock(lastDialErrorMu);
  return lastDialErrorText;
}

void setOutboundInterface(std::string label) {
  std::lock_guard lock(outboundInterfaceMu);
  outboundInterfaceLabel = std::move(label);
}

std::string outboundInterface() {
  std::lock_guard lock(outboundInterfaceMu);
  return outboundInterfaceLabel;
}

void resetDialStats() {
  Counters& c = counters();
  c.tcp_dial_errors = 0;
  c.reality_errors = 0;
  c.vless_header_errors = 0;
  c.server_flows_refused = 0;
  setLastDialError(std::nullopt);
  setOutboundInterface("");
}

}  // namespace vlessmini
