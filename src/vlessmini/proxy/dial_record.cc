#include "vlessmini/proxy/dial_record.h"

namespace vlessmini {

void DialRecord::setLastDialError(const std::optional<base::Error>& err) {
  std::string text = err ? err->message() : std::string();
  if (text.size() > kLastDialErrorMax) text.resize(kLastDialErrorMax);
  std::lock_guard lock(errorMu_);
  lastDialError_ = std::move(text);
}

std::string DialRecord::lastDialError() const {
  std::lock_guard lock(errorMu_);
  return lastDialError_;
}

void DialRecord::setOutboundInterface(std::string label) {
  std::lock_guard lock(labelMu_);
  outboundInterface_ = std::move(label);
}

std::string DialRecord::outboundInterface() const {
  std::lock_guard lock(labelMu_);
  return outboundInterface_;
}

void DialRecord::setServerInterface(std::string ifname) {
  std::lock_guard lock(interfaceMu_);
  serverInterface_ = std::move(ifname);
}

std::string DialRecord::serverInterface() const {
  std::lock_guard lock(interfaceMu_);
  return serverInterface_;
}

DialFigures DialRecord::figures() const {
  DialFigures f;
  f.tcp_dial_errors = tcp_dial_errors.load(std::memory_order_relaxed);
  f.reality_errors = reality_errors.load(std::memory_order_relaxed);
  f.vless_header_errors = vless_header_errors.load(std::memory_order_relaxed);
  f.server_flows_refused = server_flows_refused.load(std::memory_order_relaxed);
  f.last_dial_error = lastDialError();
  f.outbound_interface = outboundInterface();
  return f;
}

void DialRecord::startSession() {
  tcp_dial_errors = 0;
  reality_errors = 0;
  vless_header_errors = 0;
  server_flows_refused = 0;
  setLastDialError(std::nullopt);
  setOutboundInterface("");
  setServerInterface("");
  reach_.reset();
}

}  // namespace vlessmini
