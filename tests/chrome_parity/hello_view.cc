#include "hello_view.h"

#include <set>

#include "base/format.h"
#include "tls/wire_constants.h"

namespace chrome_parity {

namespace {

constexpr size_t kMaxRecord = 16384;
// A ClientHello larger than this is not something a browser sends on a first flight.
constexpr size_t kMaxHello = 1 << 16;

base::Error malformed(const char* what) {
  return base::Error(base::cat("malformed ClientHello: ", what));
}

Bytes copyOf(ByteView v) { return Bytes(v.begin(), v.end()); }

// A u16 list inside a `prefix`-byte length; the list must fill the extension body exactly.
base::Result<std::vector<uint16_t>> u16List(const Bytes& body, int prefix, const char* what) {
  base::ByteReader r(body), list;
  if (!r.prefixed(prefix, list) || !r.empty() || list.remaining() % 2 != 0) return malformed(what);
  std::vector<uint16_t> out;
  uint16_t v = 0;
  while (list.u16(v)) out.push_back(v);
  return out;
}

}  // namespace

std::string hex16(uint16_t v) {
  static const char* kDigits = "0123456789abcdef";
  std::string s(4, '0');
  for (int i = 3; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kDigits[v & 0xf];
  return s;
}

const RawExtension* HelloView::find(uint16_t type) const {
  for (const auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

std::vector<uint16_t> HelloView::extensionTypes() const {
  std::vector<uint16_t> out;
  for (const auto& e : extensions) out.push_back(e.type);
  return out;
}

base::Result<std::optional<std::string>> HelloView::serverName() const {
  const RawExtension* e = find(0x0000);
  if (e == nullptr) return std::optional<std::string>();
  base::ByteReader r(e->body), list, name;
  uint8_t nameType = 0;
  if (!r.u16Prefixed(list) || !r.empty() || !list.u8(nameType) || nameType != 0 ||
      !list.u16Prefixed(name) || !list.empty() || name.empty()) {
    return malformed("server_name");
  }
  ByteView n = name.rest();
  return std::optional<std::string>(std::string(n.begin(), n.end()));
}

base::Result<std::vector<std::string>> HelloView::alpn() const {
  const RawExtension* e = find(0x0010);
  std::vector<std::string> out;
  if (e == nullptr) return out;
  base::ByteReader r(e->body), list;
  if (!r.u16Prefixed(list) || !r.empty() || list.empty()) return malformed("ALPN");
  while (!list.empty()) {
    base::ByteReader proto;
    if (!list.u8Prefixed(proto) || proto.empty()) return malformed("ALPN");
    ByteView p = proto.rest();
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

base::Result<std::vector<uint16_t>> HelloView::supportedVersions() const {
  const RawExtension* e = find(0x002b);
  if (e == nullptr) return std::vector<uint16_t>();
  return u16List(e->body, 1, "supported_versions");
}

base::Result<std::vector<uint16_t>> HelloView::supportedGroups() const {
  const RawExtension* e = find(0x000a);
  if (e == nullptr) return std::vector<uint16_t>();
  return u16List(e->body, 2, "supported_groups");
}

base::Result<std::vector<uint16_t>> HelloView::signatureAlgorithms() const {
  const RawExtension* e = find(0x000d);
  if (e == nullptr) return std::vector<uint16_t>();
  return u16List(e->body, 2, "signature_algorithms");
}

base::Result<std::vector<KeyShare>> HelloView::keyShares() const {
  const RawExtension* e = find(0x0033);
  std::vector<KeyShare> out;
  if (e == nullptr) return out;
  base::ByteReader r(e->body), list;
  if (!r.u16Prefixed(list) || !r.empty()) return malformed("key_share");
  while (!list.empty()) {
    KeyShare ks;
    base::ByteReader data;
    if (!list.u16(ks.group) || !list.u16Prefixed(data) || data.empty()) return malformed("key_share");
    ks.data = copyOf(data.rest());
    out.push_back(std::move(ks));
  }
  return out;
}

base::Result<std::vector<uint16_t>> HelloView::certCompressionAlgorithms() const {
  const RawExtension* e = find(0x001b);
  if (e == nullptr) return std::vector<uint16_t>();
  return u16List(e->body, 1, "compress_certificate");
}

base::Result<std::optional<EchOffer>> HelloView::echOffer() const {
  const RawExtension* e = find(0xfe0d);
  if (e == nullptr) return std::optional<EchOffer>();
  base::ByteReader r(e->body), enc, payload;
  EchOffer o;
  if (!r.u8(o.type) || o.type != 0 || !r.u16(o.kdf) || !r.u16(o.aead) || !r.u8(o.configId) ||
      !r.u16Prefixed(enc) || !r.u16Prefixed(payload) || !r.empty()) {
    return malformed("encrypted_client_hello");
  }
  o.encLen = enc.remaining();
  o.payloadLen = payload.remaining();
  return std::optional<EchOffer>(o);
}

base::Result<HelloView> parseHelloMessage(ByteView message) {
  base::ByteReader r(message), body;
  uint8_t type = 0;
  if (!r.u8(type) || type != tls::hs::kClientHello) return malformed("not a ClientHello");
  if (!r.u24Prefixed(body) || !r.empty()) return malformed("message length");

  HelloView h;
  h.message = copyOf(message);
  ByteView random;
  base::ByteReader sid, suites, comp, exts;
  if (!body.u16(h.legacyVersion) || !body.bytes(32, random)) return malformed("header");
  if (!body.u8Prefixed(sid) || sid.remaining() > 32) return malformed("session id");
  if (!body.u16Prefixed(suites) || suites.empty() || suites.remaining() % 2 != 0) {
    return malformed("cipher suites");
  }
  if (!body.u8Prefixed(comp) || comp.empty()) return malformed("compression methods");
  h.random = copyOf(random);
  h.sessionId = copyOf(sid.rest());
  h.compressionMethods = copyOf(comp.rest());
  uint16_t cs = 0;
  while (suites.u16(cs)) h.cipherSuites.push_back(cs);

  if (body.empty()) return h;
  if (!body.u16Prefixed(exts) || !body.empty()) return malformed("extensions block");
  std::set<uint16_t> seen;
  while (!exts.empty()) {
    RawExtension e;
    base::ByteReader data;
    if (!exts.u16(e.type) || !exts.u16Prefixed(data)) return malformed("extension");
    if (!seen.insert(e.type).second) {
      return base::Error("malformed ClientHello: extension " + hex16(e.type) + " twice");
    }
    e.body = copyOf(data.rest());
    h.extensions.push_back(std::move(e));
  }
  return h;
}

base::Result<RecordReader::State> RecordReader::feed(ByteView stream) {
  handshake_.clear();
  handshakeLen_ = 0;
  recordCount_ = 0;
  base::ByteReader r(stream);
  bool first = true;
  while (r.remaining() >= 5) {
    uint8_t type = 0;
    uint16_t version = 0;
    base::ByteReader frag;
    base::ByteReader peek = r;
    uint16_t len = 0;
    peek.u8(type);
    peek.u16(version);
    peek.u16(len);
    if (type != tls::record::kHandshake) {
      return base::Error(base::cat("record of type ", int{type}, " where a handshake record belongs"));
    }
    if (len == 0 || len > kMaxRecord) return base::Error(base::cat("bad record length ", len));
    if (!r.skip(3) || !r.u16Prefixed(frag)) return State::kNeedMore;  // record not all in yet
    if (first) recordVersion_ = version;
    first = false;
    ++recordCount_;
    ByteView f = frag.rest();
    handshake_.insert(handshake_.end(), f.begin(), f.end());
    if (handshake_.size() >= 4) {
      if (handshake_[0] != tls::hs::kClientHello) return malformed("first handshake message");
      handshakeLen_ = 4 + (size_t{handshake_[1]} << 16 | size_t{handshake_[2]} << 8 | handshake_[3]);
      if (handshakeLen_ > kMaxHello) return malformed("too long");
      if (handshake_.size() >= handshakeLen_) return State::kComplete;
    }
  }
  return State::kNeedMore;
}

base::Result<HelloView> RecordReader::hello() const {
  if (handshakeLen_ == 0 || handshake_.size() < handshakeLen_) return malformed("incomplete");
  // A first flight carries nothing after the ClientHello.
  if (handshake_.size() != handshakeLen_) return malformed("bytes after the ClientHello");
  auto h = parseHelloMessage(ByteView(handshake_));
  if (!h) return h.error();
  h->recordVersion = recordVersion_;
  h->recordCount = recordCount_;
  return h;
}

base::Result<HelloView> parseHelloRecords(ByteView records) {
  RecordReader reader;
  auto st = reader.feed(records);
  if (!st) return st.error();
  if (*st != RecordReader::State::kComplete) return malformed("records end before the message");
  return reader.hello();
}

}  // namespace chrome_parity
