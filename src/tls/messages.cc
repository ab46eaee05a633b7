#include "tls/messages.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace tls {

const std::array<uint8_t, 32> kHelloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

namespace {

base::Error malformed(const char* what) { return base::Error(std::string("tls: malformed ") + what); }

bool seen(const std::vector<uint16_t>& types, uint16_t t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

bool isAllowed(AllowedExtensions allowed, uint16_t t) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [t](const AllowedExtension& a) { return a.type == t && a.allowed; });
}

// Notes `t` as the message's unexpected extension when it is the first one outside the list.
void noteType(AllowedExtensions allowed, uint16_t t, std::optional<uint16_t>& unexpected) {
  if (!unexpected && !isAllowed(allowed, t)) unexpected = t;
}

}  // namespace

base::Result<ServerHello> parseServerHello(ByteView body, AllowedExtensions allowed) {
  base::ByteReader r(body);
  ServerHello sh;
  ByteView random;
  base::ByteReader sid, exts;
  if (!r.u16(sh.legacyVersion) || !r.bytes(32, random) || !r.u8Prefixed(sid) ||
      sid.remaining() > 32 || !r.u16(sh.cipherSuite) || !r.u8(sh.compression)) {
    return malformed("ServerHello");
  }
  std::memcpy(sh.random.data(), random.data(), 32);
  sh.sessionIdEcho.assign(sid.rest().begin(), sid.rest().end());
  // A TLS 1.2 ServerHello may end here; TLS 1.3 always has extensions.
  if (r.empty()) return sh;
  if (!r.u16Prefixed(exts) || !r.empty()) return malformed("ServerHello");
  bool hrr = sh.isHelloRetryRequest();
  while (!exts.empty()) {
    uint16_t type = 0;
    base::ByteReader data;
    if (!exts.u16(type) || !exts.u16Prefixed(data)) return malformed("ServerHello");
    if (seen(sh.extensionTypes, type)) return base::Error("tls: duplicate extension in ServerHello");
    sh.extensionTypes.push_back(type);
    noteType(allowed, type, sh.unexpectedExtension);
    if (type == ext::kSupportedVersions) {
      uint16_t v = 0;
      if (!data.u16(v) || !data.empty()) return malformed("supported_versions");
      sh.supportedVersion = v;
    } else if (type == ext::kKeyShare) {
      uint16_t g = 0;
      if (!data.u16(g)) return malformed("key_share");
      if (hrr) {
        if (!data.empty()) return malformed("key_share");
        sh.retryGroup = g;
      } else {
        base::ByteReader key;
        if (!data.u16Prefixed(key) || key.empty() || !data.empty()) return malformed("key_share");
        sh.keyShare = KeyShareEntry{g, Bytes(key.rest().begin(), key.rest().end())};
      }
    }
  }
  return sh;
}

base::Result<EncryptedExtensions> parseEncryptedExtensions(ByteView body,
                                                         AllowedExtensions allowed) {
  base::ByteReader r(body);
  base::ByteReader exts;
  if (!r.u16Prefixed(exts) || !r.empty()) return malformed("EncryptedExtensions");
  EncryptedExtensions ee;
  while (!exts.empty()) {
    uint16_t type = 0;
    base::ByteReader data;
    if (!exts.u16(type) || !exts.u16Prefixed(data)) return malformed("EncryptedExtensions");
    if (seen(ee.extensionTypes, type)) return base::Error("tls: duplicate extension in EncryptedExtensions");
    ee.extensionTypes.push_back(type);
    noteType(allowed, type, ee.unexpectedExtension);
    if (type == ext::kAlpn) {
      base::ByteReader list, name;
      if (!data.u16Prefixed(list) || !data.empty() || !list.u8Prefixed(name) || name.empty() ||
          !list.empty()) {
        return malformed("ALPN");
      }
      ee.alpn.assign(name.rest().begin(), name.rest().end());
    } else if (type == ext::kApplicationSettings) {
      ee.applicationSettings = true;  // the server's settings are opaque to this layer
    } else if (type == ext::kServerName) {
      if (!data.empty()) return malformed("server_name");
    }
  }
  return ee;
}

base::Result<CertificateMessage> parseCertificate(ByteView body, AllowedExtensions allowed) {
  base::ByteReader r(body);
  base::ByteReader ctx, list;
  if (!r.u8Prefixed(ctx) || !r.u24Prefixed(list) || !r.empty()) return malformed("Certificate");
  CertificateMessage msg;
  msg.requestContext.assign(ctx.rest().begin(), ctx.rest().end());
  while (!list.empty()) {
    base::ByteReader der, exts;
    if (!list.u24Prefixed(der) || der.empty() || !list.u16Prefixed(exts)) return malformed("Certificate");
    std::vector<uint16_t> types;
    while (!exts.empty()) {
      uint16_t type = 0;
      base::ByteReader data;
      if (!exts.u16(type) || !exts.u16Prefixed(data)) return malformed("Certificate");
      if (seen(types, type)) return base::Error("tls: duplicate extension in Certificate");
      types.push_back(type);
      noteType(allowed, type, msg.unexpectedExtension);
    }
    msg.certificates.emplace_back(der.rest().begin(), der.rest().end());
    msg.entryExtensions.push_back(std::move(types));
  }
  return msg;
}

base::Result<Bytes> decompressCertificate(ByteView body, size_t maxLen) {
  base::ByteReader r(body);
  uint16_t alg = 0;
  uint32_t len = 0;
  base::ByteReader data;
  if (!r.u16(alg) || !r.u24(len) || !r.u24Prefixed(data) || !r.empty()) {
    return malformed("CompressedCertificate");
  }
  if (alg != ext::kCertificateCompressionBrotli) return base::Error(base::cat("tls: certificate compressed with unoffered algorithm ", alg));
  if (len == 0 || len > maxLen) return base::Error("tls: compressed certificate too large");
  Bytes out(len);
  size_t outLen = len;
  ByteView in = data.rest();
  if (BrotliDecoderDecompress(in.size(), in.data(), &outLen, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      outLen != len) {
    return base::Error("tls: cannot decompress certificate");
  }
  return out;
}

base::Result<CertificateVerify> parseCertificateVerify(ByteView body) {
  base::ByteReader r(body);
  CertificateVerify cv;
  base::ByteReader sig;
  if (!r.u16(cv.scheme) || !r.u16Prefixed(sig) || sig.empty() || !r.empty()) {
    return malformed("CertificateVerify");
  }
  cv.signature.assign(sig.rest().begin(), sig.rest().end());
  return cv;
}

base::Result<bool> parseKeyUpdate(ByteView body) {
  base::ByteReader r(body);
  uint8_t v = 0;
  if (!r.u8(v) || !r.empty() || v > 1) return malformed("KeyUpdate");
  return v == 1;
}

base::Status parseNewSessionTicket(ByteView body) {
  base::ByteReader r(body);
  uint32_t lifetime = 0, ageAdd = 0;
  base::ByteReader nonce, ticket, exts;
  if (!r.u32(lifetime) || !r.u32(ageAdd) || !r.u8Prefixed(nonce) || !r.u16Prefixed(ticket) ||
      ticket.empty() || !r.u16Prefixed(exts) || !r.empty()) {
    return malformed("NewSessionTicket");
  }
  return base::ok();
}

Bytes handshakeMessage(uint8_t type, ByteView body) {
  Bytes out;
  out.reserve(body.size() + 4);
  base::ByteWriter w(out);
  w.u8(type).u24(static_cast<uint32_t>(body.size())).bytes(body);
  return out;
}

Bytes buildServerHello(const std::array<uint8_t, 32>& random, ByteView sessionIdEcho,
                       uint16_t cipherSuite, const KeyShareEntry& share) {
  Bytes body;
  body.reserve(128 + share.data.size());
  base::ByteWriter w(body);
  w.u16(kTls12).bytes(ByteView(random));
  w.u8(static_cast<uint8_t>(sessionIdEcho.size())).bytes(sessionIdEcho);
  w.u16(cipherSuite).u8(0);
  w.openBlock(2);
  w.u16(ext::kKeyShare);
  w.openBlock(2);
  w.u16(share.group);
  w.openBlock(2);
  w.bytes(share.data);
  w.closeBlock();
  w.closeBlock();
  w.u16(ext::kSupportedVersions).u16(2).u16(kTls13);
  w.closeBlock();
  return handshakeMessage(hs::kServerHello, body);
}

Bytes buildEncryptedExtensions(const std::string& alpn) {
  Bytes body;
  body.reserve(64);
  base::ByteWriter w(body);
  w.openBlock(2);
  if (!alpn.empty()) {
    w.u16(ext::kAlpn);
    w.openBlock(2);
    w.openBlock(2);
    w.openBlock(1);
    w.bytes(alpn);
    w.closeBlock();
    w.closeBlock();
    w.closeBlock();
  }
  w.closeBlock();
  return handshakeMessage(hs::kEncryptedExtensions, body);
}

Bytes buildCertificate(const std::vector<Bytes>& certificates) {
  Bytes body;
  body.reserve(4096);
  base::ByteWriter w(body);
  w.u8(0);
  w.openBlock(3);
  for (const auto& c : certificates) {
    w.openBlock(3);
    w.bytes(c);
    w.closeBlock();
    w.u16(0);
  }
  w.closeBlock();
  return handshakeMessage(hs::kCertificate, body);
}

Bytes buildCertificateVerify(uint16_t scheme, ByteView signature) {
  Bytes body;
  body.reserve(8 + signature.size());
  base::ByteWriter w(body);
  w.u16(scheme);
  w.openBlock(2);
  w.bytes(signature);
  w.closeBlock();
  return handshakeMessage(hs::kCertificateVerify, body);
}

}  // namespace tls
