#include "tunnel/device/tun_offload.h"

#include <algorithm>
#include <cstring>

namespace tunnel::offload {
namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                  kEce = 0x40, kCwr = 0x80;
constexpr uint8_t kProtoTcp = 6;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The checksum is summed and stored in the machine's byte order, which RFC 1071 allows.
void storeSum(uint8_t* field, uint16_t v) { std::memcpy(field, &v, 2); }

uint64_t pseudoHeaderSum(const uint8_t* ip, size_t tcpLength) {
  uint8_t ph[12];
  std::memcpy(ph, ip + 12, 8);  // source and destination
  ph[8] = 0;
  ph[9] = kProtoTcp;
  put16(ph + 10, static_cast<uint16_t>(tcpLength));
  return addSum(ph);
}

void fillIpChecksum(uint8_t* ip, size_t ipHeader) {
  ip[10] = ip[11] = 0;
  storeSum(ip + 10, static_cast<uint16_t>(~foldSum(addSum({ip, ipHeader}))));
}

// Segments that only carry data and an acknowledgement: anything else changes the connection's
// state and goes out on its own.
bool plainData(const Tcp4Segment& s) {
  return s.payload > 0 && (s.flags & kAck) != 0 &&
         (s.flags & (kFin | kSyn | kRst | kUrg | kEce | kCwr)) == 0;
}

}  // namespace

uint64_t addSum(std::span<const uint8_t> data, uint64_t sum) {
  // 32-bit words summed into a 64-bit total never carry out of it (that would take 16 GiB), so
  // the loop has no carry to chase from one word to the next and the compiler vectorises it.
  // The 32-bit pieces fold to the same 16-bit sum as the data's 16-bit words would.
  const uint8_t* p = data.data();
  const size_t words = data.size() / 4;
  uint64_t acc = 0;
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    acc += w;
  }
  if (const size_t rest = data.size() % 4; rest > 0) {
    // An odd last byte is the high half of a word whose low half is zero: in memory order it
    // simply comes first, followed by zeros.
    uint32_t w = 0;
    std::memcpy(&w, p + 4 * words, rest);
    acc += w;
  }
  sum += acc;
  sum += sum < acc;  // end-around carry
  return sum;
}

uint16_t foldSum(uint64_t sum) {
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool completeChecksum(std::span<uint8_t> packet, size_t start, size_t offset) {
  if (start > packet.size() || offset + 2 > packet.size() - start) return false;
  uint16_t c = static_cast<uint16_t>(~foldSum(addSum(packet.subspan(start))));
  // 0 means "no checksum" in UDP; its one's-complement twin is equally right for TCP.
  if (c == 0) c = 0xffff;
  storeSum(packet.data() + start + offset, c);
  return true;
}

std::optional<Tcp4Segment> parseTcp4(std::span<const uint8_t> packet) {
  const uint8_t* p = packet.data();
  if (packet.size() < 40 || (p[0] >> 4) != 4 || p[9] != kProtoTcp) return std::nullopt;
  Tcp4Segment s;
  s.ipHeader = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (s.ipHeader < 20 || be16(p + 2) != packet.size()) return std::nullopt;
  if ((be16(p + 6) & 0x3fff) != 0) return std::nullopt;  // a fragment (more, or an offset)
  if (s.ipHeader + 20 > packet.size()) return std::nullopt;
  const uint8_t* t = p + s.ipHeader;
  s.tcpHeader = static_cast<size_t>(t[12] >> 4) * 4;
  if (s.tcpHeader < 20 || s.ipHeader + s.tcpHeader > packet.size()) return std::nullopt;
  s.payload = packet.size() - s.ipHeader - s.tcpHeader;
  s.seq = be32(t + 4);
  s.flags = t[13];
  return s;
}

bool Segmenter::start(std::span<const uint8_t> packet, size_t mss) {
  clear();
  auto s = parseTcp4(packet);
  if (!s || mss == 0) return false;
  packet_ = packet;
  seg_ = *s;
  mss_ = mss;
  total_ = std::max<size_t>(1, (s->payload + mss - 1) / mss);
  return true;
}

size_t Segmenter::nextSize() const {
  if (!active()) return 0;
  const size_t off = next_ * mss_;
  return seg_.ipHeader + seg_.tcpHeader + std::min(mss_, seg_.payload - off);
}

size_t Segmenter::next(std::span<uint8_t> out) {
  const size_t size = nextSize();
  if (size == 0 || out.size() < size) return 0;
  const size_t headers = seg_.ipHeader + seg_.tcpHeader;
  const size_t off = next_ * mss_;
  const size_t len = size - headers;
  const bool first = next_ == 0, last = next_ + 1 == total_;
  uint8_t* ip = out.data();
  std::memcpy(ip, packet_.data(), headers);
  std::memcpy(ip + headers, packet_.data() + headers + off, len);
  put16(ip + 2, static_cast<uint16_t>(size));
  put16(ip + 4, static_cast<uint16_t>(be16(packet_.data() + 4) + next_));
  fillIpChecksum(ip, seg_.ipHeader);
  uint8_t* t = ip + seg_.ipHeader;
  put32(t + 4, seg_.seq + static_cast<uint32_t>(off));
  uint8_t flags = seg_.flags;
  if (!last) flags &= static_cast<uint8_t>(~(kFin | kPsh));
  if (!first) flags &= static_cast<uint8_t>(~kCwr);
  t[13] = flags;
  t[16] = t[17] = 0;
  const uint64_t sum = addSum({t, seg_.tcpHeader + len}, pseudoHeaderSum(ip, seg_.tcpHeader + len));
  storeSum(t + 16, static_cast<uint16_t>(~foldSum(sum)));
  ++next_;
  return size;
}

size_t joinableRun(std::span<const std::span<const uint8_t>> packets, size_t first) {
  if (first >= packets.size()) return 0;
  auto head = parseTcp4(packets[first]);
  if (!head || !plainData(*head)) return 1;
  const uint8_t* a = packets[first].data();
  const uint8_t* at = a + head->ipHeader;
  const size_t mss = head->payload;
  size_t total = packets[first].size();
  Tcp4Segment prev = *head;
  size_t n = 1;
  for (size_t i = first + 1; i < packets.size(); ++i) {
    // Only a full-sized segment may have another after it: the kernel cuts at equal sizes.
    if (prev.payload != mss) break;
    auto s = parseTcp4(packets[i]);
    if (!s || !plainData(*s) || s->payload > mss || s->ipHeader != head->ipHeader ||
        s->tcpHeader != head->tcpHeader || total + s->payload > kMaxPacket) {
      break;
    }
    if (s->seq != prev.seq + static_cast<uint32_t>(prev.payload)) break;
    const uint8_t* b = packets[i].data();
    const uint8_t* bt = b + s->ipHeader;
    // IP: version, length of header, TOS; flags, TTL, protocol; both addresses; options.
    if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0 ||
        std::memcmp(a + 12, b + 12, head->ipHeader - 12) != 0) {
      break;
    }
    // TCP: ports; acknowledgement; header length; window; options. Flags may differ in PSH only.
    if (std::memcmp(at, bt, 4) != 0 || std::memcmp(at + 8, bt + 8, 5) != 0 ||
        ((at[13] ^ bt[13]) & ~kPsh) != 0 || std::memcmp(at + 14, bt + 14, 2) != 0 ||
        std::memcmp(at + 20, bt + 20, head->tcpHeader - 20) != 0) {
      break;
    }
    total += s->payload;
    prev = *s;
    ++n;
  }
  return n;
}

JoinedHeader joinHeader(std::span<const std::span<const uint8_t>> run, std::span<uint8_t> out) {
  JoinedHeader h;
  if (run.empty()) return h;
  auto head = parseTcp4(run[0]);
  if (!head) return h;
  const size_t headers = head->ipHeader + head->tcpHeader;
  if (out.size() < headers) return h;
  size_t payload = 0;
  bool push = false;
  for (auto p : run) {
    payload += p.size() - headers;
    push = push || (p[head->ipHeader + 13] & kPsh) != 0;
  }
  uint8_t* ip = out.data();
  std::memcpy(ip, run[0].data(), headers);
  put16(ip + 2, static_cast<uint16_t>(headers + payload));
  fillIpChecksum(ip, head->ipHeader);
  uint8_t* t = ip + head->ipHeader;
  if (push) t[13] |= kPsh;
  t[16] = t[17] = 0;
  storeSum(t + 16, foldSum(pseudoHeaderSum(ip, head->tcpHeader + payload)));
  h.length = headers;
  h.segmentSize = static_cast<uint16_t>(head->payload);
  h.checksumStart = static_cast<uint16_t>(head->ipHeader);
  h.checksumOffset = 16;
  return h;
}

}  // namespace tunnel::offload
