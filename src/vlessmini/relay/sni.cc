#include "vlessmini/relay/sni.h"

#include <algorithm>

#include "tls/wire_constants.h"

namespace vlessmini {

std::string parseTLSSNI(base::ByteView data) {
  base::ByteReader r(data);
  uint8_t type = 0;
  uint8_t sessionIdLen = 0;
  uint8_t compressionLen = 0;
  uint16_t suitesLen = 0;
  uint16_t extensionsLen = 0;
  if (!r.u8(type) || type != tls::record::kHandshake || !r.skip(4)) return "";
  if (!r.u8(type) || type != tls::hs::kClientHello || !r.skip(3)) return "";
  if (!r.skip(2 + 32)) return "";  // client version, random
  if (!r.u8(sessionIdLen) || !r.skip(sessionIdLen)) return "";
  if (!r.u16(suitesLen) || !r.skip(suitesLen)) return "";
  if (!r.u8(compressionLen) || !r.skip(compressionLen)) return "";
  if (!r.u16(extensionsLen)) return "";
  // The extensions may be cut short by what the app has sent so far.
  base::ByteView area;
  (void)r.bytes(std::min<size_t>(extensionsLen, r.remaining()), area);
  base::ByteReader ext(area);
  while (ext.remaining() >= 4) {
    uint16_t extType = 0;
    uint16_t extLen = 0;
    (void)ext.u16(extType);
    (void)ext.u16(extLen);
    base::ByteView body;
    if (!ext.bytes(extLen, body)) return "";
    if (extType != tls::ext::kServerName) continue;
    // List length (not examined), name type, name length, name.
    base::ByteReader sn(body);
    uint8_t nameType = 0;
    uint16_t nameLen = 0;
    base::ByteView name;
    if (body.size() < 5 || !sn.skip(2) || !sn.u8(nameType)) return "";
    if (nameType != tls::ext::kServerNameHostName) return "";
    if (!sn.u16(nameLen) || !sn.bytes(nameLen, name)) return "";
    std::string out(name.begin(), name.end());
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
  }
  return "";
}

}  // namespace vlessmini
