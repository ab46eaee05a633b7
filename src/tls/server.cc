#include "tls/server.h"

#include <brotli/encode.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "base/format.h"
#include "tls/messages.h"

namespace tls {

namespace {

bool contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

Server::Server(ServerConfig config) : config_(std::move(config)) {
  if (!config_.random) config_.random = systemRandom();
}

Server::~Server() = default;

base::Status Server::onHandshakeMessage(uint8_t type, ByteView message) {
  if (state_ == State::kReadClientHello && type == hs::kClientHello) return doReadClientHello(message);
  if (state_ == State::kReadClientFinished && type == hs::kFinished) return doReadClientFinished(message);
  return fail(alert::kUnexpectedMessage, base::Error(base::cat("tls: unexpected handshake message ", type)));
}

base::Status Server::doReadClientHello(ByteView message) {
  rawHello_.assign(message.begin(), message.end());
  auto parsed = ClientHello::parse(message);
  if (!parsed) return fail(alert::kDecodeError, parsed.error());
  const ClientHello& ch = *parsed;
  if (config_.onClientHello) {
    if (auto st = config_.onClientHello(ch, message); !st) return fail(alert::kHandshakeFailure, st.error());
  }
  if (!contains(extensionU16s(ch.find(ext::kSupportedVersions), 1), kTls13)) {
    return fail(alert::kProtocolVersion, base::Error("tls: client does not offer TLS 1.3"));
  }
  const CipherSuite* suite = nullptr;
  for (uint16_t cs : ch.cipherSuites) {
    if ((suite = findSuite(cs)) != nullptr) break;
  }
  if (suite == nullptr) return fail(alert::kHandshakeFailure, base::Error("tls: no common cipher suite"));
  const Extension* shares = ch.find(ext::kKeyShare);
  const KeyShareEntry* clientShare = nullptr;
  if (shares != nullptr) {
    for (const auto& ks : shares->keyShares) {
      if (ks.group == group::kX25519) clientShare = &ks;
    }
  }
  if (clientShare == nullptr) {
    return fail(alert::kHandshakeFailure, base::Error("tls: client sent no X25519 key share"));
  }
  auto key = X25519Key::generate(config_.random);
  if (!key) return fail(alert::kInternalError, key.error());
  auto shared = key->sharedSecret(clientShare->data);
  if (!shared) return fail(alert::kIllegalParameter, shared.error());

  setSuite(suite);
  transcript_.setHash(suite->hash);
  transcript_.add(message);
  std::array<uint8_t, 32> random;
  config_.random(random);
  Bytes sh = buildServerHello(random, ch.sessionId, suite->id,
                              {group::kX25519, Bytes(key->publicKey().begin(), key->publicKey().end())});
  transcript_.add(sh);
  if (auto st = writeRecord(record::kHandshake, sh); !st) return fail(alert::kInternalError, st.error());
  if (!ch.sessionId.empty()) writeChangeCipherSpec();

  schedule_.emplace(suite->hash);
  hsSecrets_ = schedule_->handshakeSecrets(ByteView(*shared), transcript_.current());
  OPENSSL_cleanse(shared->data(), shared->size());
  if (auto st = checkKeyChangeBoundary(); !st) return st;
  if (auto st = readKeys().install(*suite, hsSecrets_.client, false); !st) return fail(alert::kInternalError, st.error());
  if (auto st = writeKeys().install(*suite, hsSecrets_.server, true); !st) return fail(alert::kInternalError, st.error());

  std::string alpn;
  std::vector<std::string> offered = extensionNames(ch.find(ext::kAlpn));
  for (const auto& p : config_.alpn) {
    if (std::find(offered.begin(), offered.end(), p) != offered.end()) {
      alpn = p;
      break;
    }
  }
  setAlpn(alpn);
  Bytes flight = buildEncryptedExtensions(alpn);
  transcript_.add(flight);

  Bytes cert = buildCertificate(config_.certificateChain);
  // Brotli is certificate compression algorithm 2.
  if (config_.compressCertificate &&
      contains(extensionU16s(ch.find(ext::kCompressCertificate), 1), ext::kCertificateCompressionBrotli)) {
    ByteView body = ByteView(cert).subspan(4);
    size_t outLen = BrotliEncoderMaxCompressedSize(body.size());
    Bytes compressed(outLen);
    if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              body.size(), body.data(), &outLen, compressed.data()) != BROTLI_TRUE) {
      return fail(alert::kInternalError, base::Error("tls: cannot compress certificate"));
    }
    compressed.resize(outLen);
    Bytes cc;
    base::ByteWriter w(cc);
    w.u16(2).u24(static_cast<uint32_t>(body.size()));
    w.openBlock(3);
    w.bytes(compressed);
    w.closeBlock();
    cert = handshakeMessage(hs::kCompressedCertificate, cc);
  }
  transcript_.add(cert);
  flight.insert(flight.end(), cert.begin(), cert.end());

  auto sig = signEd25519(config_.privateKey.get(), certificateVerifyContent(true, transcript_.current()));
  if (!sig) return fail(alert::kInternalError, sig.error());
  Bytes cv = buildCertificateVerify(sigscheme::kEd25519, *sig);
  transcript_.add(cv);
  flight.insert(flight.end(), cv.begin(), cv.end());

  Digest verify = schedule_->finishedVerifyData(hsSecrets_.server, transcript_.current());
  Bytes fin = handshakeMessage(hs::kFinished, verify.view());
  transcript_.add(fin);
  flight.insert(flight.end(), fin.begin(), fin.end());
  if (auto st = writeRecord(record::kHandshake, flight); !st) return fail(alert::kInternalError, st.error());

  appSecrets_ = schedule_->applicationSecrets(transcript_.current());
  if (auto st = writeKeys().install(*suite, appSecrets_.server, true); !st) {
    return fail(alert::kInternalError, st.error());
  }
  state_ = State::kReadClientFinished;
  return base::ok();
}

base::Status Server::doReadClientFinished(ByteView message) {
  ByteView got = message.subspan(4);
  Digest want = schedule_->finishedVerifyData(hsSecrets_.client, transcript_.current());
  if (got.size() != want.len || CRYPTO_memcmp(got.data(), want.bytes.data(), want.len) != 0) {
    return fail(alert::kDecryptError, base::Error("tls: client Finished does not verify"));
  }
  transcript_.add(message);
  if (auto st = checkKeyChangeBoundary(); !st) return st;
  if (auto st = readKeys().install(*findSuite(cipherSuite()), appSecrets_.client, false); !st) {
    return fail(alert::kInternalError, st.error());
  }
  OPENSSL_cleanse(&hsSecrets_, sizeof hsSecrets_);
  OPENSSL_cleanse(&appSecrets_, sizeof appSecrets_);
  state_ = State::kDone;
  setHandshakeDone();
  return base::ok();
}

}  // namespace tls
