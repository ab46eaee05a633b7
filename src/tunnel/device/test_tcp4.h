// Hand-made IPv4 TCP segments for the offload tests, with a plain reference checksum that shares
// nothing with the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tunnel::testing {

inline uint16_t referenceSum(std::span<const uint8_t> data, uint32_t sum = 0) {
  for (size_t i = 0; i < data.size(); i += 2) {
    uint32_t w = uint32_t{data[i]} << 8;
    if (i + 1 < data.size()) w |= data[i + 1];
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

inline uint16_t get16(const std::vector<uint8_t>& p, size_t at) {
  return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}
inline uint32_t get32(const std::vector<uint8_t>& p, size_t at) {
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
         p[at + 3];
}
inline void set16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}
inline void set32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The TCP checksum field as it must be, computed from scratch (the field itself counts as 0).
inline uint16_t referenceTcpChecksum(const std::vector<uint8_t>& p) {
  const size_t ihl = (p[0] & 0x0f) * 4u;
  std::vector<uint8_t> seg(p.begin() + static_cast<std::ptrdiff_t>(ihl), p.end());
  seg[16] = seg[17] = 0;
  std::vector<uint8_t> ph(p.begin() + 12, p.begin() + 20);
  ph.push_back(0);
  ph.push_back(6);
  ph.push_back(static_cast<uint8_t>(seg.size() >> 8));
  ph.push_back(static_cast<uint8_t>(seg.size()));
  return static_cast<uint16_t>(~referenceSum(seg, referenceSum(ph)));
}

// Both checksums of a packet verify: a sum over the covered bytes comes out as all ones.
inline bool checksumsValid(const std::vector<uint8_t>& p) {
  const size_t ihl = (p[0] & 0x0f) * 4u;
  if (referenceSum({p.data(), ihl}) != 0xffff) return false;
  return get16(p, ihl + 16) == referenceTcpChecksum(p) ||
         (referenceTcpChecksum(p) == 0 && get16(p, ihl + 16) == 0xffff);
}

struct Tcp4 {
  uint8_t src[4] = {10, 0, 0, 1};
  uint8_t dst[4] = {10, 0, 0, 2};
  uint16_t sport = 40000, dport = 80;
  uint32_t seq = 1000, ack = 5000;
  uint8_t flags = 0x10;  // ACK
  uint16_t window = 65535;
  uint16_t id = 7;
  std::vector<uint8_t> options;  // a multiple of 4 bytes

  std::vector<uint8_t> build(std::span<const uint8_t> payload) const {
    const size_t thl = 20 + options.size();
    std::vector<uint8_t> p(20 + thl + payload.size(), 0);
    p[0] = 0x45;
    set16(p, 2, static_cast<uint16_t>(p.size()));
    set16(p, 4, id);
    set16(p, 6, 0x4000);  // DF
    p[8] = 64;
    p[9] = 6;
    for (int i = 0; i < 4; ++i) {
      p[12 + i] = src[i];
      p[16 + i] = dst[i];
    }
    set16(p, 10, static_cast<uint16_t>(~referenceSum({p.data(), 20})));
    set16(p, 20, sport);
    set16(p, 22, dport);
    set32(p, 24, seq);
    set32(p, 28, ack);
    p[32] = static_cast<uint8_t>((thl / 4) << 4);
    p[33] = flags;
    set16(p, 34, window);
    for (size_t i = 0; i < options.size(); ++i) p[40 + i] = options[i];
    for (size_t i = 0; i < payload.size(); ++i) p[20 + thl + i] = payload[i];
    set16(p, 36, referenceTcpChecksum(p));
    return p;
  }
};

}  // namespace tunnel::testing
