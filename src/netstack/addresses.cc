#include "netstack/addresses.h"

#include <cstring>
#include <string>

#include "base/format.h"
#include "netstack/flow.h"

namespace netstack {

asio::ip::address toAsio(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
  return asio::ip::address_v4(b);
}

ip_addr_t fromAsio(const asio::ip::address& a) {
  ip_addr_t out;
  if (a.is_v6()) {
    auto b = a.to_v6().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, b.data(), 16);
  } else {
    auto b = a.to_v4().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), 4);
  }
  return out;
}

FlowKey makeFlowKey(const ip_addr_t& remote, uint16_t remotePort, const ip_addr_t& local,
                    uint16_t localPort) {
  FlowKey k{};
  const bool v6 = IP_IS_V6_VAL(remote);
  k[0] = v6 ? 6 : 4;
  if (v6) {
    std::memcpy(&k[1], ip_2_ip6(&remote)->addr, 16);
    std::memcpy(&k[19], ip_2_ip6(&local)->addr, 16);
  } else {
    std::memcpy(&k[1], &ip_2_ip4(&remote)->addr, 4);
    std::memcpy(&k[19], &ip_2_ip4(&local)->addr, 4);
  }
  k[17] = static_cast<uint8_t>(remotePort >> 8);
  k[18] = static_cast<uint8_t>(remotePort);
  k[35] = static_cast<uint8_t>(localPort >> 8);
  k[36] = static_cast<uint8_t>(localPort);
  return k;
}

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : k) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

std::string FlowId::String() const {
  auto end = [](const asio::ip::address& a, uint16_t port) {
    return a.is_v6() ? base::cat("[", a.to_string(), "]:", port)
                     : base::cat(a.to_string(), ":", port);
  };
  return end(remoteAddress, remotePort) + "->" + end(localAddress, localPort);
}

ip_addr_t lwipAddress(int version, const uint8_t* bytes) {
  ip_addr_t a;
  if (version == 6) {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, bytes, 16);
#if LWIP_IPV6_SCOPES
    ip6_addr_clear_zone(ip_2_ip6(&a));
#endif
  } else {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&a)->addr, bytes, 4);
  }
  return a;
}

}  // namespace netstack
