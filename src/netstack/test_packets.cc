/*
 * Builds raw IPv4 and IPv6 packets byte by byte in network order and reads them back, with the
 * same checksum arithmetic serving both directions. A builder lays out the transport segment with
 * its checksum field at zero, then ipWrap fills that field and puts the IP header in front. A
 * finished packet can be cut into fragments, while parse checks lengths and sums and hands back
 * the decoded fields. No state is kept between calls.
 */
#include "netstack/test_packets.h"

#include <algorithm>
#include <cstring>

namespace netstack::testing {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// Stores the high byte first, so 0x1234 becomes 0x12, 0x34. The buffer must already reach past at
// + 1, since nothing here grows it or checks the index.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}

// Carries pile up in the 32-bit total, so partial sums can be chained through acc. An odd last
// byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402. Only the last
// piece of a chain may therefore have an odd length.
uint32_t sum(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) acc += static_cast<uint32_t>(p[n - 1] << 8);
  return acc;
}
// Adds the carries back in until 16 bits remain, then inverts: 0x1fffe becomes 0xffff, then 0.
// Data that already holds its correct checksum folds to 0, which is the test parse uses.
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

Bytes addrBytes(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto b = a.to_v6().to_bytes();
    return Bytes(b.begin(), b.end());
  }
  auto b = a.to_v4().to_bytes();
  return Bytes(b.begin(), b.end());
}

// One sum serves both IP versions, because the zero padding in which their pseudo-headers differ
// adds nothing.
uint32_t pseudo(const Bytes& src, const Bytes& dst, uint8_t proto, size_t len) {
  uint32_t acc = sum(src.data(), src.size());
  acc = sum(dst.data(), dst.size(), acc);
  acc += proto;
  acc += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  return acc;
}

// Wraps a transport segment (checksum field at csumAt, still zero) in an IP header.
Bytes ipWrap(const asio::ip::address& src, const asio::ip::address& dst, uint8_t proto, Bytes seg,
             size_t csumAt) {
  const Bytes s = addrBytes(src), d = addrBytes(dst);
  uint16_t c = fold(sum(seg.data(), seg.size(), pseudo(s, d, proto, seg.size())));
  // A zero UDP checksum field means that no checksum was sent, so a computed 0 goes out as 0xffff,
  // which counts the same in ones' complement.
  if (proto == kUdp && c == 0) c = 0xffff;
  put16(seg, csumAt, c);
  Bytes out;
  // The source alone picks the header, so both addresses must be of the same family.
  if (src.is_v6()) {
    out.assign(40, 0);
    out[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, whereas the IPv4 total below includes the
    // header's 20.
    put16(out, 4, static_cast<uint16_t>(seg.size()));
    out[6] = proto;
    out[7] = 64;
    std::memcpy(&out[8], s.data(), 16);
    std::memcpy(&out[24], d.data(), 16);
  } else {
    out.assign(20, 0);
    out[0] = 0x45;
    put16(out, 2, static_cast<uint16_t>(20 + seg.size()));
    put16(out, 4, 0x1234);
    out[8] = 64;
    out[9] = proto;
    std::memcpy(&out[12], s.data(), 4);
    std::memcpy(&out[16], d.data(), 4);
    // Comes last because it covers the other header fields, with its own still zero.
    put16(out, 10, fold(sum(out.data(), 20)));
  }
  out.insert(out.end(), seg.begin(), seg.end());
  return out;
}

}  // namespace

Bytes tcpPacket(const asio::ip::address& src, uint16_t sport, const asio::ip::address& dst,
                uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                const Bytes& payload, const TcpOptions& opts) {
  Bytes o;
  if (opts.mss) o.insert(o.end(), {2, 4, static_cast<uint8_t>(*opts.mss >> 8), static_cast<uint8_t>(*opts.mss)});
  // The leading 1 is a no-op that pads this three-byte option to four.
  if (opts.windowShift) o.insert(o.end(), {1, 3, 3, *opts.windowShift});
  if (opts.sackPermitted) o.insert(o.end(), {1, 1, 4, 2});
  o.insert(o.end(), opts.raw.begin(), opts.raw.end());
  while (o.size() % 4) o.push_back(1);
  Bytes seg(20 + o.size(), 0);
  put16(seg, 0, sport);
  put16(seg, 2, dport);
  put32(seg, 4, seq);
  put32(seg, 8, ack);
  // The header length is in 32-bit words in the upper four bits: 4 option bytes make 24, stored as
  // 0x60. It must be taken before the payload is appended, and leaves room for at most 40 option
  // bytes.
  seg[12] = static_cast<uint8_t>((seg.size() / 4) << 4);
  seg[13] = flags;
  put16(seg, 14, window);
  if (!o.empty()) std::memcpy(&seg[20], o.data(), o.size());
  seg.insert(seg.end(), payload.begin(), payload.end());
  return ipWrap(src, dst, kTcp, std::move(seg), 16);
}

Bytes udpPacket(const asio::ip::address& src, uint16_t sport, const asio::ip::address& dst,
                uint16_t dport, const Bytes& payload) {
  Bytes seg(8, 0);
  put16(seg, 0, sport);
  put16(seg, 2, dport);
  put16(seg, 4, static_cast<uint16_t>(8 + payload.size()));
  seg.insert(seg.end(), payload.begin(), payload.end());
  return ipWrap(src, dst, kUdp, std::move(seg), 6);
}

std::vector<Bytes> fragments(const Bytes& packet, size_t chunk, uint32_t id) {
  const bool v6 = (packet[0] >> 4) == 6;
  // Fixed sizes, so the packet must have no IPv4 options or IPv6 extension headers.
  const size_t hl = v6 ? 40 : 20;
  const Bytes header(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(hl));
  const uint8_t proto = v6 ? packet[6] : packet[9];
  std::vector<Bytes> out;
  for (size_t at = hl; at < packet.size(); at += chunk) {
    const size_t n = std::min(chunk, packet.size() - at);
    const bool more = at + n < packet.size();
    // Offsets count 8-byte units, and IPv6 keeps them above three low bits. Byte 16 gives 2 for
    // IPv4 and 16 for IPv6.
    const uint16_t offsetField = static_cast<uint16_t>(((at - hl) / 8) << (v6 ? 3 : 0));
    Bytes f = header;
    if (v6) {
      f[6] = 44;  // a fragment header follows
      put16(f, 4, static_cast<uint16_t>(8 + n));
      Bytes fh(8, 0);
      fh[0] = proto;
      put16(fh, 2, static_cast<uint16_t>(offsetField | (more ? 1 : 0)));
      put32(fh, 4, id);
      f.insert(f.end(), fh.begin(), fh.end());
    } else {
      put16(f, 2, static_cast<uint16_t>(hl + n));
      put16(f, 4, static_cast<uint16_t>(id));
      put16(f, 6, static_cast<uint16_t>(offsetField | (more ? 0x2000 : 0)));
      // The copied header still holds the whole packet's checksum, which must be cleared before
      // summing again.
      put16(f, 10, 0);
      put16(f, 10, fold(sum(f.data(), hl)));
    }
    f.insert(f.end(), packet.begin() + static_cast<std::ptrdiff_t>(at),
             packet.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(f));
  }
  return out;
}

// Each early return before valid is set reports a rejected packet, though fields read so far stay
// filled in.
Parsed parse(const Bytes& b) {
  Parsed p;
  if (b.empty()) return p;
  p.version = b[0] >> 4;
  size_t off = 0;
  Bytes s, d;
  size_t total = 0;
  if (p.version == 4) {
    if (b.size() < 20) return p;
    off = static_cast<size_t>(b[0] & 0xf) * 4;
    total = get16(b, 2);
    if (total != b.size() || fold(sum(b.data(), off)) != 0) return p;
    p.proto = b[9];
    // The mask takes in the offset and the more-fragments bit but not don't-fragment (0x4000), so
    // first and last fragments both match.
    if ((get16(b, 6) & 0x3fff) != 0) {  // a fragment: the transport header is checked whole only
      p.fragment = true;
      p.valid = true;
      return p;
    }
    s.assign(b.begin() + 12, b.begin() + 16);
    d.assign(b.begin() + 16, b.begin() + 20);
    asio::ip::address_v4::bytes_type sb, db;
    std::memcpy(sb.data(), s.data(), 4);
    std::memcpy(db.data(), d.data(), 4);
    p.src = asio::ip::address_v4(sb);
    p.dst = asio::ip::address_v4(db);
  } else if (p.version == 6) {
    if (b.size() < 40) return p;
    off = 40;
    total = 40 + get16(b, 4);
    if (total != b.size()) return p;
    p.proto = b[6];
    s.assign(b.begin() + 8, b.begin() + 24);
    d.assign(b.begin() + 24, b.begin() + 40);
    asio::ip::address_v6::bytes_type sb, db;
    std::memcpy(sb.data(), s.data(), 16);
    std::memcpy(db.data(), d.data(), 16);
    p.src = asio::ip::address_v6(sb);
    p.dst = asio::ip::address_v6(db);
  } else {
    return p;
  }
  const size_t segLen = b.size() - off;
  const uint8_t* seg = b.data() + off;
  // Other protocols pass on the IP checks alone, with ports and payload left at their defaults.
  if (p.proto != kTcp && p.proto != kUdp) {
    p.valid = true;
    return p;
  }
  if (fold(sum(seg, segLen, pseudo(s, d, p.proto, segLen))) != 0) return p;
  Bytes t(seg, seg + segLen);
  p.sport = get16(t, 0);
  p.dport = get16(t, 2);
  if (p.proto == kUdp) {
    p.payload.assign(t.begin() + 8, t.end());
    p.valid = get16(t, 4) == segLen;
    return p;
  }
  p.seq = get32(t, 4);
  p.ack = get32(t, 8);
  const size_t hl = static_cast<size_t>(t[12] >> 4) * 4;
  p.flags = t[13];
  // Kept as sent, without applying any window shift.
  p.window = get16(t, 14);
  for (size_t i = 20; i < hl && i < t.size();) {
    const uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    const uint8_t len = t[i + 1];
    if (kind == 2) p.opts.mss = get16(t, i + 2);
    if (kind == 3) p.opts.windowShift = t[i + 2];
    if (kind == 4) p.opts.sackPermitted = true;
    // The length counts the kind and length bytes too; a zero length still advances by one, so the
    // loop ends.
    i += len ? len : 1;
  }
  p.payload.assign(t.begin() + static_cast<std::ptrdiff_t>(hl), t.end());
  p.valid = true;
  return p;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace netstack::testing
