// A read-only view of a captured ClientHello, written independently of the product's own
// ClientHello code so that a comparison between a browser's hello and ours does not rest on the
// parser under test. It reads TLS records as they arrive on a socket, reassembles the handshake
// message, and decodes the fields a fingerprint looks at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace chrome_parity {

using base::Bytes;
using base::ByteView;

// RFC 8701 reserved values (0x?A?A with both bytes equal).
inline bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

struct RawExtension {
  uint16_t type = 0;
  Bytes body;
};

struct KeyShare {
  uint16_t group = 0;
  Bytes data;
};

// The echConfig-less "outer" offer a client sends when it has no ECH config (ECH GREASE).
struct EchOffer {
  uint8_t type = 0xff;
  uint16_t kdf = 0;
  uint16_t aead = 0;
  uint8_t configId = 0;
  size_t encLen = 0;
  size_t payloadLen = 0;
};

struct HelloView {
  uint16_t recordVersion = 0;  // legacy_record_version of the first record
  size_t recordCount = 0;      // records the message came in
  Bytes message;               // the whole handshake message, header included
  uint16_t legacyVersion = 0;
  Bytes random;
  Bytes sessionId;
  std::vector<uint16_t> cipherSuites;
  Bytes compressionMethods;
  std::vector<RawExtension> extensions;  // wire order

  const RawExtension* find(uint16_t type) const;
  std::vector<uint16_t> extensionTypes() const;

  // Decoded extensions; an absent extension gives an empty list or nullopt, a malformed one an
  // error.
  base::Result<std::optional<std::string>> serverName() const;
  base::Result<std::vector<std::string>> alpn() const;
  base::Result<std::vector<uint16_t>> supportedVersions() const;
  base::Result<std::vector<uint16_t>> supportedGroups() const;
  base::Result<std::vector<uint16_t>> signatureAlgorithms() const;
  base::Result<std::vector<KeyShare>> keyShares() const;
  base::Result<std::vector<uint16_t>> certCompressionAlgorithms() const;
  base::Result<std::optional<EchOffer>> echOffer() const;
};

// Parses one whole ClientHello handshake message (4-byte header included). Every byte must be
// accounted for.
base::Result<HelloView> parseHelloMessage(ByteView message);

// Reads a ClientHello from TLS records as they come off a stream. feed() takes the bytes received
// so far (all of them, from the first) and says whether a whole ClientHello is in.
class RecordReader {
 public:
  enum class State { kNeedMore, kComplete };
  base::Result<State> feed(ByteView stream);
  // Valid once feed() said kComplete.
  base::Result<HelloView> hello() const;

 private:
  Bytes handshake_;
  uint16_t recordVersion_ = 0;
  size_t recordCount_ = 0;
  size_t handshakeLen_ = 0;
};

// Parses a ClientHello given as whole TLS records (what a client writes first).
base::Result<HelloView> parseHelloRecords(ByteView records);

std::string hex16(uint16_t v);  // 4 lower-case hex digits

}  // namespace chrome_parity
