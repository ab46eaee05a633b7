// Hand-made IPv4/IPv6 TCP and UDP packets for the stack's tests, a parser for what the stack sends
// back (checking every checksum), and a small scripted TCP peer playing the app.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace netstack::testing {

using Bytes = std::vector<uint8_t>;

enum TcpFlags : uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

struct TcpOptions {
  std::optional<uint16_t> mss;
  std::optional<uint8_t> windowShift;
  bool sackPermitted = false;
  Bytes raw;  // appended as is, after the others
};

Bytes tcpPacket(const asio::ip::address& src, uint16_t sport, const asio::ip::address& dst,
                uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                const Bytes& payload = {}, const TcpOptions& opts = {});
Bytes udpPacket(const asio::ip::address& src, uint16_t sport, const asio::ip::address& dst,
                uint16_t dport, const Bytes& payload);

// Splits a whole packet built above into fragments carrying `chunk` bytes of its IP payload each
// (a multiple of 8; the last carries the rest), with the given datagram id.
std::vector<Bytes> fragments(const Bytes& packet, size_t chunk, uint32_t id);

// A packet the stack sent, parsed. `valid` is false when any length or checksum is wrong.
struct Parsed {
  bool valid = false;
  bool fragment = false;
  int version = 0;
  uint8_t proto = 0;
  asio::ip::address src, dst;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TcpOptions opts;
  Bytes payload;
};
Parsed parse(const Bytes& packet);

Bytes bytesOf(const std::string& s);
std::string textOf(const Bytes& b);

}  // namespace netstack::testing
