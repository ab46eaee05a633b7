#include "tls/client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "tls/messages.h"

namespace tls {

namespace {

bool contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// What a ServerHello and a server's certificate entries may carry, whatever was offered.
constexpr AllowedExtension kServerHelloExtensions[] = {
    {ext::kSupportedVersions, true},
    {ext::kKeyShare, true},
};
constexpr AllowedExtension kCertificateEntryExtensions[] = {
    {ext::kStatusRequest, true},
    {ext::kSignedCertificateTimestamp, true},
};

const uint8_t kDowngradeTls12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
const uint8_t kDowngradeTls11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

}  // namespace

Client::Client(ClientConfig config) : config_(std::move(config)) {
  if (!config_.random) config_.random = systemRandom();
}

Client::~Client() = default;

base::Status Client::buildHello() {
  if (state_ != State::kIdle) return base::Error("tls: ClientHello already sent");
  ProfileOptions opts;
  opts.serverName = config_.serverName;
  opts.hybridShare = config_.hybridShare;
  auto built = buildProfileHello(config_.fingerprint, opts, config_.random);
  if (!built) return built.error();
  hello_ = std::move(built->hello);
  keys_ = std::move(built->keys);
  built_ = true;
  return rebuildHello();
}

base::Status Client::rebuildHello() {
  if (state_ != State::kIdle) return base::Error("tls: ClientHello already sent");
  if (!built_) return base::Error("tls: ClientHello not built");
  const Extension* shares = hello_.find(ext::kKeyShare);
  std::erase_if(keys_, [&](const KeySharePrivate& k) {
    if (shares == nullptr) return true;
    for (const auto& ks : shares->keyShares) {
      if (ks.group == k.group && ks.data.size() == X25519Key::kLen &&
          std::memcmp(ks.data.data(), k.key.publicKey().data(), X25519Key::kLen) == 0) {
        return false;
      }
    }
    return true;
  });
  auto raw = hello_.marshal();
  if (!raw) return raw.error();
  raw_ = std::move(*raw);
  return base::ok();
}

std::span<uint8_t> Client::clientRandom() {
  if (raw_.size() < kHelloRandomOffset + 32) return {};
  return std::span<uint8_t>(raw_).subspan(kHelloRandomOffset, 32);
}

std::span<uint8_t> Client::sessionId() {
  if (raw_.size() <= kHelloRandomOffset + 32) return {};
  size_t len = raw_[kHelloRandomOffset + 32];
  if (raw_.size() < kHelloSessionIdOffset + len) return {};
  return std::span<uint8_t>(raw_).subspan(kHelloSessionIdOffset, len);
}

const X25519Key* Client::x25519Key() const {
  for (const auto& k : keys_) {
    if (k.group == group::kX25519) return &k.key;
  }
  return nullptr;
}

base::Status Client::start() {
  if (state_ != State::kIdle) return base::Error("tls: handshake already started");
  if (!config_.verifyPeerCertificate) {
    return base::Error("tls: no peer-certificate callback: the server would go unauthenticated");
  }
  if (!built_) {
    if (auto st = buildHello(); !st) return st;
  }
  // Everything the handshake checks against is read back from the bytes that go out, so edits
  // made in place are what the server's answer is compared with.
  auto sent = ClientHello::parse(raw_);
  if (!sent) return sent.error();
  sent_ = std::move(*sent);
  offeredAlpn_ = extensionNames(sent_.find(ext::kAlpn));
  alpsProtocols_ = extensionNames(sent_.find(ext::kApplicationSettings));
  offeredAlps_ = sent_.find(ext::kApplicationSettings) != nullptr;
  offeredBrotli_ = contains(extensionU16s(sent_.find(ext::kCompressCertificate), 1), 2);
  offeredSigAlgs_ = extensionU16s(sent_.find(ext::kSignatureAlgorithms), 2);

  transcript_.add(raw_);
  // A first ClientHello goes in a record marked TLS 1.0, as browsers send it.
  setPlaintextRecordVersion(0x0301);
  auto st = writeRecord(record::kHandshake, raw_);
  setPlaintextRecordVersion(0x0303);
  if (!st) return st;
  state_ = State::kReadServerHello;
  return base::ok();
}

base::Status Client::onHandshakeMessage(uint8_t type, ByteView message) {
  switch (state_) {
    case State::kReadServerHello:
      if (type != hs::kServerHello) break;
      return doReadServerHello(message);
    case State::kReadEncryptedExtensions:
      if (type != hs::kEncryptedExtensions) break;
      return doReadEncryptedExtensions(message);
    case State::kReadCertificate:
      if (type == hs::kCertificateRequest) {
        return fail(alert::kUnexpectedMessage,
                    base::Error("tls: server asked for a client certificate, which this client does not have"));
      }
      if (type != hs::kCertificate && !(type == hs::kCompressedCertificate && offeredBrotli_)) break;
      return doReadCertificate(type, message);
    case State::kReadCertificateVerify:
      if (type != hs::kCertificateVerify) break;
      return doReadCertificateVerify(message);
    case State::kReadFinished:
      if (type != hs::kFinished) break;
      return doReadFinished(message);
    case State::kIdle:
    case State::kDone:
      break;
  }
  return fail(alert::kUnexpectedMessage, base::Error(base::cat("tls: unexpected handshake message ", type)));
}

base::Status Client::doReadServerHello(ByteView message) {
  auto parsed = parseServerHello(message.subspan(4), kServerHelloExtensions);
  if (!parsed) return fail(alert::kDecodeError, parsed.error());
  const ServerHello& sh = *parsed;
  if (sh.isHelloRetryRequest()) {
    return fail(alert::kHandshakeFailure,
                base::Error("tls: server sent HelloRetryRequest, which this client does not support"));
  }
  ByteView tail(sh.random.data() + 24, 8);
  if (std::equal(tail.begin(), tail.end(), kDowngradeTls12) ||
      std::equal(tail.begin(), tail.end(), kDowngradeTls11)) {
    return fail(alert::kIllegalParameter, base::Error("tls: downgrade sentinel in ServerHello"));
  }
  if (!sh.supportedVersion) {
    return fail(alert::kProtocolVersion, base::Error("tls: server does not speak TLS 1.3"));
  }
  if (*sh.supportedVersion != kTls13 || sh.legacyVersion != kTls12) {
    return fail(alert::kIllegalParameter, base::Error("tls: server selected an unsupported version"));
  }
  if (sh.sessionIdEcho != sent_.sessionId) {
    return fail(alert::kIllegalParameter, base::Error("tls: server did not echo the session id"));
  }
  const CipherSuite* suite = findSuite(sh.cipherSuite);
  if (suite == nullptr || !contains(sent_.cipherSuites, sh.cipherSuite)) {
    return fail(alert::kIllegalParameter, base::Error("tls: server selected an unoffered cipher suite"));
  }
  if (sh.compression != 0) {
    return fail(alert::kIllegalParameter, base::Error("tls: server selected compression"));
  }
  if (sh.unexpectedExtension) {
    return fail(alert::kUnsupportedExtension,
                base::Error(base::cat("tls: unexpected extension ", *sh.unexpectedExtension,
                                      " in ServerHello")));
  }
  if (!sh.keyShare) return fail(alert::kMissingExtension, base::Error("tls: ServerHello without a key share"));
  uint16_t g = sh.keyShare->group;
  const Extension* offered = sent_.find(ext::kKeyShare);
  bool shareOffered = offered != nullptr &&
                      std::any_of(offered->keyShares.begin(), offered->keyShares.end(),
                                  [&](const KeyShareEntry& ks) { return ks.group == g; });
  if (!shareOffered || isGrease(g)) {
    return fail(alert::kIllegalParameter, base::Error("tls: server selected a group without a key share"));
  }
  if (g == group::kX25519MLKEM768) {
    return fail(alert::kHandshakeFailure,
                base::Error("tls: server selected X25519MLKEM768, which this client cannot complete"));
  }
  const X25519Key* key = g == group::kX25519 ? x25519Key() : nullptr;
  if (key == nullptr) {
    return fail(alert::kHandshakeFailure, base::Error(base::cat("tls: no key for selected group ", g)));
  }
  auto shared = key->sharedSecret(sh.keyShare->data);
  if (!shared) return fail(alert::kIllegalParameter, shared.error());

  setSuite(suite);
  transcript_.setHash(suite->hash);
  transcript_.add(message);
  schedule_.emplace(suite->hash);
  hsSecrets_ = schedule_->handshakeSecrets(ByteView(*shared), transcript_.current());
  OPENSSL_cleanse(shared->data(), shared->size());
  if (auto st = checkKeyChangeBoundary(); !st) return st;
  if (auto st = readKeys().install(*suite, hsSecrets_.server, false); !st) return fail(alert::kInternalError, st.error());
  if (auto st = writeKeys().install(*suite, hsSecrets_.client, true); !st) return fail(alert::kInternalError, st.error());
  state_ = State::kReadEncryptedExtensions;
  return base::ok();
}

base::Status Client::doReadEncryptedExtensions(ByteView message) {
  const AllowedExtension allowed[] = {
      {ext::kServerName, sent_.find(ext::kServerName) != nullptr},
      {ext::kSupportedGroups, true},  // the server's preference: informational only
      {ext::kAlpn, sent_.find(ext::kAlpn) != nullptr},
      {ext::kApplicationSettings, offeredAlps_},
      // ECH retry configs after a GREASE offer are ignored (RFC 9849 section 6.2)
      {ext::kEncryptedClientHello, sent_.find(ext::kEncryptedClientHello) != nullptr},
  };
  auto ee = parseEncryptedExtensions(message.subspan(4), allowed);
  if (!ee) return fail(alert::kDecodeError, ee.error());
  if (ee->unexpectedExtension) {
    return fail(alert::kUnsupportedExtension,
                base::Error(base::cat("tls: unexpected extension ", *ee->unexpectedExtension,
                                      " in EncryptedExtensions")));
  }
  if (!ee->alpn.empty()) {
    if (std::find(offeredAlpn_.begin(), offeredAlpn_.end(), ee->alpn) == offeredAlpn_.end()) {
      return fail(alert::kIllegalParameter, base::Error("tls: server selected an unoffered protocol"));
    }
    setAlpn(ee->alpn);
  }
  if (ee->applicationSettings) {
    if (ee->alpn.empty() ||
        std::find(alpsProtocols_.begin(), alpsProtocols_.end(), ee->alpn) == alpsProtocols_.end()) {
      return fail(alert::kUnsupportedExtension, base::Error("tls: unexpected application settings"));
    }
    sendClientAlps_ = true;
  }
  transcript_.add(message);
  state_ = State::kReadCertificate;
  return base::ok();
}

base::Status Client::doReadCertificate(uint8_t type, ByteView message) {
  // The transcript holds the message as received, compressed or not (RFC 8879 section 4).
  transcript_.add(message);
  Bytes decompressed;
  ByteView body = message.subspan(4);
  if (type == hs::kCompressedCertificate) {
    auto plain = decompressCertificate(body, kMaxHandshakeMessage);
    if (!plain) return fail(alert::kBadCertificate, plain.error());
    decompressed = std::move(*plain);
    body = decompressed;
  }
  auto cert = parseCertificate(body, kCertificateEntryExtensions);
  if (!cert) return fail(alert::kDecodeError, cert.error());
  if (!cert->requestContext.empty()) {
    return fail(alert::kIllegalParameter, base::Error("tls: server certificate with a request context"));
  }
  if (cert->unexpectedExtension) {
    return fail(alert::kUnsupportedExtension,
                base::Error(base::cat("tls: unexpected extension ", *cert->unexpectedExtension,
                                      " in Certificate")));
  }
  peerCerts_ = std::move(cert->certificates);
  if (auto st = config_.verifyPeerCertificate(peerCerts_); !st) {
    return fail(alert::kBadCertificate, st.error());
  }
  if (peerCerts_.empty()) {
    return fail(alert::kDecodeError, base::Error("tls: server sent no certificate"));
  }
  auto key = certificatePublicKey(peerCerts_.front());
  if (!key) return fail(alert::kBadCertificate, key.error());
  peerKey_ = std::move(*key);
  state_ = State::kReadCertificateVerify;
  return base::ok();
}

base::Status Client::doReadCertificateVerify(ByteView message) {
  auto cv = parseCertificateVerify(message.subspan(4));
  if (!cv) return fail(alert::kDecodeError, cv.error());
  // Ed25519 is accepted though the browser profile does not list it: a REALITY server signs with
  // the Ed25519 key of its certificate.
  if (!contains(offeredSigAlgs_, cv->scheme) && cv->scheme != sigscheme::kEd25519) {
    return fail(alert::kIllegalParameter, base::Error("tls: server used an unoffered signature scheme"));
  }
  Bytes content = certificateVerifyContent(true, transcript_.current());
  if (auto st = verifySignature(cv->scheme, peerKey_.get(), content, cv->signature); !st) {
    return fail(alert::kDecryptError, st.error());
  }
  transcript_.add(message);
  state_ = State::kReadFinished;
  return base::ok();
}

base::Status Client::doReadFinished(ByteView message) {
  ByteView got = message.subspan(4);
  Digest want = schedule_->finishedVerifyData(hsSecrets_.server, transcript_.current());
  if (got.size() != want.len || CRYPTO_memcmp(got.data(), want.bytes.data(), want.len) != 0) {
    return fail(alert::kDecryptError, base::Error("tls: server Finished does not verify"));
  }
  transcript_.add(message);
  TrafficSecrets app = schedule_->applicationSecrets(transcript_.current());
  if (auto st = checkKeyChangeBoundary(); !st) return st;
  if (auto st = readKeys().install(*findSuite(cipherSuite()), app.server, false); !st) {
    return fail(alert::kInternalError, st.error());
  }
  if (auto st = sendClientFlight(); !st) return st;
  if (auto st = writeKeys().install(*findSuite(cipherSuite()), app.client, true); !st) {
    return fail(alert::kInternalError, st.error());
  }
  OPENSSL_cleanse(&app, sizeof app);
  OPENSSL_cleanse(&hsSecrets_, sizeof hsSecrets_);
  state_ = State::kDone;
  setHandshakeDone();
  dropHandshakeState();
  return base::ok();
}

void Client::dropHandshakeState() {
  hello_ = ClientHello();
  keys_ = {};
  raw_ = Bytes();
  sent_ = ClientHello();
  offeredAlpn_ = {};
  alpsProtocols_ = {};
  offeredSigAlgs_ = {};
  transcript_.reset();
  schedule_.reset();
  peerCerts_ = {};
  peerKey_.reset();
}

base::Status Client::sendClientFlight() {
  // Middlebox compatibility mode (RFC 8446 appendix D.4): the session id was not empty.
  if (!sent_.sessionId.empty()) writeChangeCipherSpec();
  if (sendClientAlps_) {
    // The client's application settings travel in its own EncryptedExtensions; this client has
    // none to state, so the value is empty.
    Bytes body;
    base::ByteWriter w(body);
    w.openBlock(2);
    w.u16(ext::kApplicationSettings).u16(0);
    w.closeBlock();
    Bytes msg = handshakeMessage(hs::kEncryptedExtensions, body);
    transcript_.add(msg);
    if (auto st = writeRecord(record::kHandshake, msg); !st) return fail(alert::kInternalError, st.error());
  }
  Digest verify = schedule_->finishedVerifyData(hsSecrets_.client, transcript_.current());
  Bytes fin = handshakeMessage(hs::kFinished, verify.view());
  transcript_.add(fin);
  if (auto st = writeRecord(record::kHandshake, fin); !st) return fail(alert::kInternalError, st.error());
  return base::ok();
}

}  // namespace tls
