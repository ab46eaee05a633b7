// The numbers TLS puts on the wire, once: record content types, alert levels and descriptions,
// handshake message types, extension code points, named groups, protocol versions. Header only,
// no dependencies, so any parser of TLS bytes (the engine's server-name peek included) can use it
// without linking the TLS library. Cipher suites stay with their table (cipher_suite.h) and
// signature schemes with their verification (crypto.h).
#pragma once

#include <cstdint>

namespace tls {

// Record content types (RFC 8446 section 5.1).
namespace record {
constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;
// The legacy_record_version's first byte: 0x03 for every version since SSL 3.0.
constexpr uint8_t kLegacyVersionMajor = 0x03;
}  // namespace record

// Alert levels and descriptions (RFC 8446 section 6).
namespace alert {
constexpr uint8_t kLevelWarning = 1;
constexpr uint8_t kLevelFatal = 2;

constexpr uint8_t kCloseNotify = 0;
constexpr uint8_t kUnexpectedMessage = 10;
constexpr uint8_t kBadRecordMac = 20;
constexpr uint8_t kRecordOverflow = 22;
constexpr uint8_t kHandshakeFailure = 40;
constexpr uint8_t kBadCertificate = 42;
constexpr uint8_t kUnsupportedCertificate = 43;
constexpr uint8_t kCertificateRevoked = 44;
constexpr uint8_t kCertificateExpired = 45;
constexpr uint8_t kCertificateUnknown = 46;
constexpr uint8_t kIllegalParameter = 47;
constexpr uint8_t kUnknownCa = 48;
constexpr uint8_t kAccessDenied = 49;
constexpr uint8_t kDecodeError = 50;
constexpr uint8_t kDecryptError = 51;
constexpr uint8_t kProtocolVersion = 70;
constexpr uint8_t kInsufficientSecurity = 71;
constexpr uint8_t kInternalError = 80;
constexpr uint8_t kInappropriateFallback = 86;
constexpr uint8_t kUserCanceled = 90;
constexpr uint8_t kMissingExtension = 109;
constexpr uint8_t kUnsupportedExtension = 110;
constexpr uint8_t kUnrecognizedName = 112;
constexpr uint8_t kCertificateRequired = 116;
constexpr uint8_t kNoApplicationProtocol = 120;
}  // namespace alert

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

// server_name's name type (RFC 6066 section 3).
constexpr uint8_t kServerNameHostName = 0;
// compress_certificate's algorithms (RFC 8879 section 3).
constexpr uint16_t kCertificateCompressionBrotli = 2;
}  // namespace ext

// Named groups.
namespace group {
constexpr uint16_t kSecp256r1 = 0x0017;
constexpr uint16_t kSecp384r1 = 0x0018;
constexpr uint16_t kX25519 = 0x001d;
constexpr uint16_t kX25519MLKEM768 = 0x11ec;
}  // namespace group

// Protocol versions.
constexpr uint16_t kTls12 = 0x0303;
constexpr uint16_t kTls13 = 0x0304;

}  // namespace tls
