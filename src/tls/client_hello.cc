#include "tls/client_hello.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace tls {

std::vector<std::string> extensionNames(const Extension* e) {
  std::vector<std::string> out;
  if (e == nullptr) return out;
  base::ByteReader r(e->body), list;
  if (!r.u16Prefixed(list)) return out;
  while (!list.empty()) {
    base::ByteReader name;
    if (!list.u8Prefixed(name)) break;
    out.emplace_back(name.rest().begin(), name.rest().end());
  }
  return out;
}

std::vector<uint16_t> extensionU16s(const Extension* e, int prefix) {
  std::vector<uint16_t> out;
  if (e == nullptr) return out;
  base::ByteReader r(e->body), list;
  if (!r.prefixed(prefix, list)) return out;
  uint16_t v = 0;
  while (list.u16(v)) out.push_back(v);
  return out;
}

Extension* ClientHello::find(uint16_t type) {
  for (auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

const Extension* ClientHello::find(uint16_t type) const {
  return const_cast<ClientHello*>(this)->find(type);
}

namespace {

void writeExtensionData(base::ByteWriter& w, const Extension& e) {
  if (e.type == ext::kSupportedGroups) {
    w.openBlock(2);
    for (uint16_t g : e.groups) w.u16(g);
    w.closeBlock();
  } else if (e.type == ext::kKeyShare) {
    w.openBlock(2);
    for (const auto& ks : e.keyShares) {
      w.u16(ks.group);
      w.openBlock(2);
      w.bytes(ks.data);
      w.closeBlock();
    }
    w.closeBlock();
  } else {
    w.bytes(e.body);
  }
}

}  // namespace

base::Result<Bytes> ClientHello::marshal() const {
  Bytes out;
  out.reserve(2048);
  base::ByteWriter w(out);
  w.u8(hs::kClientHello);
  w.openBlock(3);
  w.u16(legacyVersion);
  w.bytes(ByteView(random));
  if (sessionId.size() > 32) return base::Error("tls: session id longer than 32 bytes");
  w.u8(static_cast<uint8_t>(sessionId.size())).bytes(sessionId);
  w.openBlock(2);
  for (uint16_t cs : cipherSuites) w.u16(cs);
  w.closeBlock();
  w.openBlock(1);
  w.bytes(compressionMethods);
  w.closeBlock();
  w.openBlock(2);
  bool ok = true;
  for (const auto& e : extensions) {
    w.u16(e.type);
    w.openBlock(2);
    writeExtensionData(w, e);
    ok = w.closeBlock() && ok;
  }
  if (browserPadding) {
    // The length so far is the whole message: nothing follows the extensions.
    size_t len = out.size();
    if (len > 0xff && len < 0x200) {
      size_t pad = 0x200 - len;
      // An extension header takes 4 bytes and the padding is never empty.
      pad = pad >= 4 + 1 ? pad - 4 : 1;
      w.u16(ext::kPadding).u16(static_cast<uint16_t>(pad));
      out.insert(out.end(), pad, 0);
    }
  }
  ok = w.closeBlock() && ok;
  ok = w.closeBlock() && ok;
  if (!ok) return base::Error("tls: ClientHello field too long");
  return out;
}

base::Result<ClientHello> ClientHello::parse(ByteView message) {
  const base::Error bad("tls: malformed ClientHello");
  base::ByteReader r(message);
  uint8_t type = 0;
  base::ByteReader body;
  if (!r.u8(type) || type != hs::kClientHello || !r.u24Prefixed(body) || !r.empty()) return bad;
  ClientHello ch;
  ByteView random;
  base::ByteReader sid, suites, comp, exts;
  if (!body.u16(ch.legacyVersion) || !body.bytes(32, random) || !body.u8Prefixed(sid) ||
      sid.remaining() > 32 || !body.u16Prefixed(suites) || suites.remaining() % 2 != 0 ||
      suites.empty() || !body.u8Prefixed(comp) || comp.empty()) {
    return bad;
  }
  std::memcpy(ch.random.data(), random.data(), 32);
  ch.sessionId.assign(sid.rest().begin(), sid.rest().end());
  while (!suites.empty()) {
    uint16_t cs = 0;
    suites.u16(cs);
    ch.cipherSuites.push_back(cs);
  }
  ch.compressionMethods.assign(comp.rest().begin(), comp.rest().end());
  if (body.empty()) return ch;  // no extensions at all
  if (!body.u16Prefixed(exts) || !body.empty()) return bad;
  while (!exts.empty()) {
    Extension e;
    base::ByteReader data;
    if (!exts.u16(e.type) || !exts.u16Prefixed(data)) return bad;
    if (ch.find(e.type) != nullptr) {
      return base::Error(base::cat("tls: duplicate extension ", e.type, " in ClientHello"));
    }
    if (e.type == ext::kSupportedGroups) {
      base::ByteReader list;
      if (!data.u16Prefixed(list) || !data.empty() || list.remaining() % 2 != 0) return bad;
      while (!list.empty()) {
        uint16_t g = 0;
        list.u16(g);
        e.groups.push_back(g);
      }
    } else if (e.type == ext::kKeyShare) {
      base::ByteReader list;
      if (!data.u16Prefixed(list) || !data.empty()) return bad;
      while (!list.empty()) {
        KeyShareEntry ks;
        base::ByteReader key;
        if (!list.u16(ks.group) || !list.u16Prefixed(key) || key.empty()) return bad;
        ks.data.assign(key.rest().begin(), key.rest().end());
        e.keyShares.push_back(std::move(ks));
      }
    } else {
      e.body.assign(data.rest().begin(), data.rest().end());
    }
    ch.extensions.push_back(std::move(e));
  }
  return ch;
}

}  // namespace tls
