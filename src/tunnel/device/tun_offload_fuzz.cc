// Arbitrary packets through the offload helpers: cutting, joining and completing checksums.
//
// Input: 2 bytes of segment size, 2 bytes of checksum start, then packets, each prefixed by its
// 2-byte length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tunnel/device/tun_offload.h"

using namespace tunnel::offload;

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Cuts `packet` and checks the pieces: each a valid segment no larger than asked, together
// carrying exactly the payload. Gives the payload.
std::vector<uint8_t> cutAndCheck(std::span<const uint8_t> packet, size_t mss) {
  std::vector<uint8_t> payload;
  Segmenter s;
  if (!s.start(packet, mss)) return payload;
  const auto whole = parseTcp4(packet);
  if (!whole) __builtin_trap();
  std::vector<uint8_t> out;
  while (s.active()) {
    out.resize(s.nextSize());
    if (s.next(out) != out.size()) __builtin_trap();
    const auto piece = parseTcp4(out);
    if (!piece || piece->payload > mss) __builtin_trap();
    if (foldSum(addSum(std::span<const uint8_t>(out).first(piece->ipHeader))) != 0xffff) {
      __builtin_trap();
    }
    payload.insert(payload.end(), out.end() - static_cast<std::ptrdiff_t>(piece->payload),
                   out.end());
  }
  if (payload.size() != whole->payload) __builtin_trap();
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t mss = be16(data);
  const size_t start = be16(data + 2);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t o = 4; o + 2 <= size;) {
    const size_t len = be16(data + o);
    o += 2;
    if (len > size - o) break;
    packets.emplace_back(data + o, data + o + len);
    o += len;
  }
  if (packets.empty()) return 0;

  const std::vector<std::span<const uint8_t>> list(packets.begin(), packets.end());
  const std::span<const std::span<const uint8_t>> views(list);
  for (size_t i = 0; i < views.size();) {
    const size_t run = joinableRun(views, i);
    if (run < 1 || run > views.size() - i) __builtin_trap();
    if (run > 1) {
      std::vector<uint8_t> joined(120);
      const auto h = joinHeader(views.subspan(i, run), joined);
      if (h.length == 0 || h.segmentSize == 0) __builtin_trap();
      joined.resize(h.length);
      std::vector<uint8_t> payload;
      for (size_t k = i; k < i + run; ++k) {
        payload.insert(payload.end(), views[k].begin() + static_cast<std::ptrdiff_t>(h.length),
                       views[k].end());
      }
      joined.insert(joined.end(), payload.begin(), payload.end());
      if (joined.size() > kMaxPacket) __builtin_trap();
      // Cut where the kernel would: the same payload comes back.
      if (cutAndCheck(joined, h.segmentSize) != payload) __builtin_trap();
    }
    i += run;
  }

  cutAndCheck(views[0], mss);
  std::vector<uint8_t> copy = packets[0];
  completeChecksum(copy, start, mss);
  return 0;
}
