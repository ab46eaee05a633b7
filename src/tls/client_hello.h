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
#include "tls/wire_constants.h"

namespace tls {

using base::ByteView;
using base::Bytes;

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
