// Addresses between lwIP's form and Asio's, and the key the stack finds a UDP flow by. Engine
// thread only, like all of the stack; no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <asio/ip/address.hpp>

#include "lwip/ip_addr.h"

namespace netstack {

asio::ip::address toAsio(const ip_addr_t& a);
ip_addr_t fromAsio(const asio::ip::address& a);
// An lwIP address from 4 (IPv4) or 16 (IPv6) bytes in network order, without a zone.
ip_addr_t lwipAddress(int version, const uint8_t* bytes);

// A flow's addresses as bytes: family, remote address and port, local address and port.
using FlowKey = std::array<uint8_t, 37>;
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const;
};
FlowKey makeFlowKey(const ip_addr_t& remote, uint16_t remotePort, const ip_addr_t& local,
                    uint16_t localPort);

}  // namespace netstack
