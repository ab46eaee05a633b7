#include "vlessmini/proxy/vless.h"

#include <algorithm>

#include "base/hex.h"
#include "base/ip_literal.h"

namespace vlessmini {

base::Result<Uuid> parseUUID(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(digits), [](char c) { return c != '-'; });
  if (digits.size() != 32) return base::Error("expected 32 hex chars");
  auto bytes = base::hexDecode(digits);
  if (!bytes.ok()) return bytes.error();
  Uuid out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

base::Result<base::Bytes> buildVLESSHeader(std::string_view host, uint16_t port, uint8_t command,
                                           const Uuid& uuid) {
  base::Bytes out;
  // Room for IPv4 and short names without growing; IPv6 and long names grow once.
  out.reserve(32);
  base::ByteWriter w(out);
  w.u8(0).bytes(base::ByteView(uuid)).u8(0).u8(command).u16(port);
  if (auto ip = base::parseIPLiteral(host)) {
    if (ip->v4) {
      w.u8(kAddressIPv4).bytes(base::ByteView(ip->bytes.data(), 4));
    } else {
      w.u8(kAddressIPv6).bytes(base::ByteView(ip->bytes));
    }
    return out;
  }
  if (host.empty()) return base::Error("vless: empty destination");
  if (host.size() > 255) return base::Error("vless: destination name longer than 255 bytes");
  w.u8(kAddressDomain).u8(static_cast<uint8_t>(host.size())).bytes(host);
  return out;
}

}  // namespace vlessmini
