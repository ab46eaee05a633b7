// Parsers for the handshake messages a TLS 1.3 client receives, and builders for the ones the
// server role sends. Each parser takes the message body (after the 4-byte handshake header),
// checks every length with a cursor and accounts for every byte; it checks structure, and the
// handshake state machine checks meaning (which values were offered). Which extensions a message
// may carry is a list the state machine builds from what it offered and hands to the parser; the
// parser names the first extension outside it, and the state machine decides when to refuse it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "tls/client_hello.h"

namespace tls {

// An extension a message may carry, and whether this handshake allows it now (for one the server
// may only echo: whether the ClientHello offered it). A type missing from the list is not allowed.
struct AllowedExtension {
  uint16_t type = 0;
  bool allowed = false;
};
using AllowedExtensions = std::span<const AllowedExtension>;

// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest (RFC 8446 section 4.1.3).
extern const std::array<uint8_t, 32> kHelloRetryRandom;

struct ServerHello {
  uint16_t legacyVersion = 0;
  std::array<uint8_t, 32> random{};
  Bytes sessionIdEcho;
  uint16_t cipherSuite = 0;
  uint8_t compression = 0;
  std::vector<uint16_t> extensionTypes;  // in wire order
  std::optional<uint16_t> unexpectedExtension;  // the first type the list does not allow
  std::optional<uint16_t> supportedVersion;
  std::optional<KeyShareEntry> keyShare;  // a ServerHello share (group and key)
  std::optional<uint16_t> retryGroup;     // a HelloRetryRequest's selected group
  bool isHelloRetryRequest() const { return random == kHelloRetryRandom; }
};
base::Result<ServerHello> parseServerHello(ByteView body, AllowedExtensions allowed);

struct EncryptedExtensions {
  std::vector<uint16_t> extensionTypes;
  std::optional<uint16_t> unexpectedExtension;  // the first type the list does not allow
  std::string alpn;  // the selected protocol, empty when none
  bool applicationSettings = false;
};
base::Result<EncryptedExtensions> parseEncryptedExtensions(ByteView body,
                                                         AllowedExtensions allowed);

struct CertificateMessage {
  Bytes requestContext;
  std::vector<Bytes> certificates;                 // DER, in the order received
  std::vector<std::vector<uint16_t>> entryExtensions;  // per certificate, the extension types
  // The first type the list does not allow, over the entries in order.
  std::optional<uint16_t> unexpectedExtension;
};
base::Result<CertificateMessage> parseCertificate(ByteView body, AllowedExtensions allowed);

// RFC 8879: decompresses a CompressedCertificate (brotli only) into the body of the Certificate
// message it carries. `maxLen` bounds the uncompressed length the peer may claim.
base::Result<Bytes> decompressCertificate(ByteView body, size_t maxLen);

struct CertificateVerify {
  uint16_t scheme = 0;
  Bytes signature;
};
base::Result<CertificateVerify> parseCertificateVerify(ByteView body);

// KeyUpdate: true when the peer asks for an update in return.
base::Result<bool> parseKeyUpdate(ByteView body);

// NewSessionTicket is only checked for structure (tickets are not used).
base::Status parseNewSessionTicket(ByteView body);

// Builders for the server role. Each returns the whole handshake message (header included).
Bytes handshakeMessage(uint8_t type, ByteView body);
Bytes buildServerHello(const std::array<uint8_t, 32>& random, ByteView sessionIdEcho,
                       uint16_t cipherSuite, const KeyShareEntry& share);
Bytes buildEncryptedExtensions(const std::string& alpn);
Bytes buildCertificate(const std::vector<Bytes>& certificates);
Bytes buildCertificateVerify(uint16_t scheme, ByteView signature);

}  // namespace tls
