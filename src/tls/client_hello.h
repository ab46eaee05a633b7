// The ClientHello as an editable record: the fields, and the extensions in wire order. Two
// extensions are kept typed because callers edit them (the named groups of supported_groups and the
// entries of key_share); every other extension is its raw extension_data. marshal() makes the
// handshake message (4-byte header included) from the record as it stands, so editing and
// marshalling again is how a ClientHello is rebuilt.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace tls {

using base::ByteView;
using base::Bytes;

// Handshake message types.
namespace hs {
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kKeyUpdate = 24;
constexpr uint8_t kCompressedCertificate = 25;
}  // namespace hs

// Extension code points.
namespace ext {
constexpr uint16_t kServerName = 0x0000;
constexpr uint16_t kStatusRequest = 0x0005;
constexpr uint16_t kSupportedGroups = 0x000a;
constexpr uint16_t kEcPointFormats = 0x000b;
constexpr uint16_t kSignatureAlgorithms = 0x000d;
constexpr uint16_t kAlpn = 0x0010;
constexpr uint16_t kSignedCertificateTimestamp = 0x0012;
constexpr uint16_t kPadding = 0x0015;
constexpr uint16_t kExtendedMasterSecret = 0x0017;
constexpr uint16_t kCompressCertificate = 0x001b;
constexpr uint16_t kSessionTicket = 0x0023;
constexpr uint16_t kPreSharedKey = 0x0029;
constexpr uint16_t kEarlyData = 0x002a;
constexpr uint16_t kSupportedVersions = 0x002b;
constexpr uint16_t kCookie = 0x002c;
constexpr uint16_t kPskKeyExchangeModes = 0x002d;
constexpr uint16_t kKeyShare = 0x0033;
constexpr uint16_t kApplicationSettings = 0x44cd;  // ALPS, the code point current browsers use
constexpr uint16_t kEncryptedClientHello = 0xfe0d;
constexpr uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

// Named groups.
namespace group {
constexpr uint16_t kSecp256r1 = 0x0017;
constexpr uint16_t kSecp384r1 = 0x0018;
constexpr uint16_t kX25519 = 0x001d;
constexpr uint16_t kX25519MLKEM768 = 0x11ec;
}  // namespace group

constexpr uint16_t kTls12 = 0x0303;
constexpr uint16_t kTls13 = 0x0304;

// True for the reserved GREASE values of RFC 8701 (0x?A?A with equal bytes).
inline bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

struct KeyShareEntry {
  uint16_t group = 0;
  Bytes data;
};

struct Extension {
  uint16_t type = 0;
  Bytes body;                            // extension_data, for every type except the two below
  std::vector<uint16_t> groups;          // supported_groups: the named groups, in order
  std::vector<KeyShareEntry> keyShares;  // key_share: the client's entries, in order
};

// The names of an extension whose body is a u16-prefixed list of u8-prefixed names (ALPN, ALPS),
// up to the first malformed one; empty when the extension is absent.
std::vector<std::string> extensionNames(const Extension* e);
// The 16-bit values of an extension whose body is a list with a `prefix`-byte length (1 or 2),
// up to the first malformed one; empty when the extension is absent.
std::vector<uint16_t> extensionU16s(const Extension* e, int prefix);

struct ClientHello {
  uint16_t legacyVersion = kTls12;
  std::array<uint8_t, 32> random{};
  Bytes sessionId;
  std::vector<uint16_t> cipherSuites;
  Bytes compressionMethods{0};
  std::vector<Extension> extensions;
  // Chrome's padding rule: when the message would be 256 to 511 bytes long, a padding extension
  // brings it to 512 (the F5 workaround of RFC 7685). The extension is added by marshal(), after
  // every listed extension, so it follows the edits.
  bool browserPadding = false;

  Extension* find(uint16_t type);
  const Extension* find(uint16_t type) const;

  // The handshake message: type 1, 24-bit length, body.
  base::Result<Bytes> marshal() const;
  // Parses a whole ClientHello handshake message. Every byte must be accounted for; an extension
  // may appear once; supported_groups and key_share are decoded into their typed fields.
  static base::Result<ClientHello> parse(ByteView message);
};

// Offsets in the raw ClientHello message that the REALITY layer relies on (handshake header
// included): the random and, when the session id is 32 bytes long, the session id.
constexpr size_t kHelloRandomOffset = 6;
constexpr size_t kHelloSessionIdOffset = 39;

}  // namespace tls
