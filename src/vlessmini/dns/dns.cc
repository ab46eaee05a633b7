#include "vlessmini/dns/dns.h"

#include <algorithm>

namespace vlessmini {
namespace {

// Header and question as sent, turned into an answer with no records: the answer bit, recursion
// available with response code 0, and zero answer, authority and additional counts. The question
// count and the question stay as sent.
std::optional<base::Bytes> emptyAnswer(base::ByteView query) {
  size_t end = questionNameEnd(query) + 5;  // the 0 byte, type and class
  if (query.size() < kDnsHeaderSize || query.size() < end) return std::nullopt;
  base::Bytes out(query.begin(), query.begin() + static_cast<ptrdiff_t>(end));
  out[2] |= 0x80;
  out[3] = 0x80;
  for (size_t i = 6; i < 12; ++i) out[i] = 0;
  return out;
}

}  // namespace

size_t questionNameEnd(base::ByteView query) {
  size_t p = kDnsHeaderSize;
  while (p < query.size() && query[p] != 0) p += static_cast<size_t>(query[p]) + 1;
  return p;
}

bool dnsAnswerMatches(base::ByteView query, base::ByteView answer) {
  if (query.size() < kDnsHeaderSize || answer.size() < kDnsHeaderSize) return false;
  if (answer[0] != query[0] || answer[1] != query[1] || (answer[2] & 0x80) == 0) return false;
  if (answer[4] != query[4] || answer[5] != query[5]) return false;
  const size_t end = std::min(questionNameEnd(query) + 5, query.size());
  if (answer.size() < end) return false;
  auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; };
  for (size_t i = kDnsHeaderSize; i < end; ++i) {
    if (lower(answer[i]) != lower(query[i])) return false;
  }
  return true;
}

uint16_t qtypeFromQuery(base::ByteView query) {
  size_t p = questionNameEnd(query);
  if (p >= query.size() || query.size() - p < 3) return 0;
  return static_cast<uint16_t>(query[p + 1] << 8 | query[p + 2]);
}

std::string qnameFromQuery(base::ByteView query) {
  if (query.size() < kDnsHeaderSize + 1) return "";
  std::string name;
  base::ByteReader r(query.subspan(kDnsHeaderSize));
  uint8_t len = 0;
  while (r.u8(len) && len != 0) {
    base::ByteView label;
    if (len >= 64 || !r.bytes(len, label)) return "";
    if (!name.empty()) name.push_back('.');
    for (uint8_t c : label) {
      name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    }
  }
  return name;
}

std::optional<base::Bytes> dnsNoData(base::ByteView query) { return emptyAnswer(query); }

std::optional<base::Bytes> dnsServFail(base::ByteView query) {
  auto out = emptyAnswer(query);
  if (out) (*out)[3] = 0x82;  // recursion available, response code 2
  return out;
}

std::optional<base::Bytes> dnsBlockResponse(base::ByteView query) {
  auto out = emptyAnswer(query);
  if (out && qtypeFromQuery(query) == kDnsTypeA) appendBlockAnswer(*out);
  return out;
}

void appendBlockAnswer(base::Bytes& response) {
  base::ByteWriter w(response);
  w.u16(0xC00C)          // name: pointer to the question name at byte 12
      .u16(kDnsTypeA)    // type A
      .u16(1)            // class IN
      .u32(30)           // time to live, seconds
      .u16(4)            // data length
      .u32(0);           // 0.0.0.0
  response[6] = 0;
  response[7] = 1;
}

namespace {

// Skips a name at `p` (labels, or a compression pointer that ends it); false when it runs out.
bool skipName(base::ByteView m, size_t& p) {
  for (int labels = 0; labels < 128; ++labels) {
    if (p >= m.size()) return false;
    const uint8_t len = m[p];
    if (len == 0) {
      ++p;
      return true;
    }
    if ((len & 0xc0) == 0xc0) {
      if (p + 2 > m.size()) return false;
      p += 2;
      return true;
    }
    if ((len & 0xc0) != 0) return false;
    p += 1 + len;
  }
  return false;
}

uint16_t u16(base::ByteView m, size_t p) { return static_cast<uint16_t>(m[p] << 8 | m[p + 1]); }

}  // namespace

std::vector<DnsAddressRecord> dnsAnswerAddresses(base::ByteView answer) {
  std::vector<DnsAddressRecord> out;
  if (answer.size() < kDnsHeaderSize) return out;
  const uint16_t questions = u16(answer, 4);
  const uint16_t answers = u16(answer, 6);
  size_t p = kDnsHeaderSize;
  for (uint16_t i = 0; i < questions; ++i) {
    if (!skipName(answer, p) || p + 4 > answer.size()) return out;
    p += 4;
  }
  for (uint16_t i = 0; i < answers; ++i) {
    if (!skipName(answer, p) || p + 10 > answer.size()) return out;
    const uint16_t type = u16(answer, p);
    const uint16_t cls = u16(answer, p + 2);
    const uint32_t ttl = uint32_t{u16(answer, p + 4)} << 16 | u16(answer, p + 6);
    const uint16_t len = u16(answer, p + 8);
    p += 10;
    if (p + len > answer.size()) return out;
    if (type == kDnsTypeA && cls == 1 && len == 4) {
      const uint32_t a = uint32_t{answer[p]} << 24 | uint32_t{answer[p + 1]} << 16 |
                         uint32_t{answer[p + 2]} << 8 | answer[p + 3];
      out.push_back({a, ttl});
    }
    p += len;
  }
  return out;
}

}  // namespace vlessmini
