// Our "Chrome" "133" ClientHello against the one the installed Chromium really sends: cipher
// suites in order, the set of extensions, supported groups (also with the hybrid group removed, as
// the REALITY layer sends them), key shares, signature algorithms, ALPN, versions, compression,
// every other extension body byte for byte, and the JA4 fingerprint of both.
//
// The installed Chromium is usually newer than the version we imitate. What it gained since then
// is listed in kNewerThan133 and taken out of its hello before comparing; anything else that
// differs fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include "base/run.h"
#include "chromium_capture.h"
#include "ja4.h"
#include "status_assertions.h"
#include "tls/client.h"

namespace chrome_parity {
namespace {

constexpr const char* kServerName = "parity.test";
constexpr uint16_t kHybridGroup = 0x11ec;  // X25519MLKEM768
constexpr uint16_t kX25519 = 0x001d;
constexpr uint16_t kPadding = 0x0015;

// What Chromium sends since a version later than 133. Each entry is taken out of the captured
// hello only when present, and each is something 133 did not send at all, so removing it cannot
// hide a fault of ours.
struct NewerFeature {
  enum class Kind {
    kExtension,               // an extension type
    kSignatureAlgorithm,      // one code point in signature_algorithms
    kLeadingSignatureGrease,  // a GREASE value as the first signature algorithm
  };
  Kind kind;
  uint16_t code;
  const char* since;
  const char* what;
};

const NewerFeature kNewerThan133[] = {
    // Trust Anchor Identifiers (draft-ietf-tls-trust-anchor-ids), at the draft's experimental
    // code point. Chromium announced the prototype in May 2025, after 133 shipped; still off by
    // default in 150, on by default in the 150s.
    {NewerFeature::Kind::kExtension, 0xca34, "after 150", "trust_anchors extension (0xca34)"},
    // ML-DSA signatures in TLS (draft-ietf-tls-mldsa), on by default from 150/151, listed ahead of
    // the classical schemes.
    {NewerFeature::Kind::kSignatureAlgorithm, 0x0904, "150", "mldsa44 signature algorithm (0x0904)"},
    {NewerFeature::Kind::kSignatureAlgorithm, 0x0905, "150", "mldsa65 signature algorithm (0x0905)"},
    {NewerFeature::Kind::kSignatureAlgorithm, 0x0906, "150", "mldsa87 signature algorithm (0x0906)"},
    // RFC 8701 GREASE in signature_algorithms, first in the list, new per connection.
    {NewerFeature::Kind::kLeadingSignatureGrease, 0, "152",
     "GREASE value first in signature_algorithms"},
};

Bytes u16Body(const std::vector<uint16_t>& values) {
  Bytes b;
  base::ByteWriter w(b);
  w.openBlock(2);
  for (uint16_t v : values) w.u16(v);
  w.closeBlock();
  return b;
}

// The captured hello as 133 would have sent it, and the list of what was taken out.
HelloView withoutNewerFeatures(const HelloView& hello, std::vector<std::string>& applied) {
  HelloView out = hello;
  auto sigalgs = hello.signatureAlgorithms();
  std::vector<uint16_t> algs = sigalgs.ok() ? *sigalgs : std::vector<uint16_t>{};
  bool algsChanged = false;
  for (const auto& f : kNewerThan133) {
    bool hit = false;
    switch (f.kind) {
      case NewerFeature::Kind::kExtension:
        hit = std::erase_if(out.extensions, [&](const RawExtension& e) { return e.type == f.code; }) > 0;
        break;
      case NewerFeature::Kind::kSignatureAlgorithm:
        hit = std::erase(algs, f.code) > 0;
        break;
      case NewerFeature::Kind::kLeadingSignatureGrease:
        if (!algs.empty() && isGrease(algs.front())) {
          algs.erase(algs.begin());
          hit = true;
        }
        break;
    }
    if (hit) {
      applied.push_back(std::string(f.what) + " [Chromium " + f.since + "]");
      algsChanged = algsChanged || f.kind != NewerFeature::Kind::kExtension;
    }
  }
  if (algsChanged) {
    for (auto& e : out.extensions) {
      if (e.type == 0x000d) e.body = u16Body(algs);
    }
  }
  return out;
}

// A list with GREASE values written as "GREASE": their values are random per connection, their
// positions are not.
std::vector<std::string> shape(const std::vector<uint16_t>& values) {
  std::vector<std::string> out;
  for (uint16_t v : values) out.push_back(isGrease(v) ? "GREASE" : hex16(v));
  return out;
}

std::vector<std::string> extensionSet(const HelloView& h, std::set<uint16_t> leaveOut = {}) {
  std::set<uint16_t> types;
  for (const auto& e : h.extensions) {
    if (!isGrease(e.type) && leaveOut.count(e.type) == 0) types.insert(e.type);
  }
  return shape(std::vector<uint16_t>(types.begin(), types.end()));
}

std::vector<std::string> keyShareShape(const std::vector<KeyShare>& shares) {
  std::vector<std::string> out;
  for (const auto& ks : shares) {
    out.push_back((isGrease(ks.group) ? std::string("GREASE") : hex16(ks.group)) + "/" +
                  std::to_string(ks.data.size()));
  }
  return out;
}

template <class T>
T must(base::Result<T> r, const char* what) {
  EXPECT_OK(r) << what;
  return r.ok() ? std::move(*r) : T{};
}

// Our hello as it goes on the wire (records included), before or after the REALITY edit.
HelloView ourHello(bool realityEdit) {
  tls::ClientConfig cfg;
  cfg.serverName = kServerName;
  cfg.verifyPeerCertificate = [](const std::vector<Bytes>&) { return base::ok(); };
  tls::Client client(std::move(cfg));
  EXPECT_OK(client.buildHello());
  if (realityEdit) {
    std::erase(client.hello().find(tls::ext::kSupportedGroups)->groups, kHybridGroup);
    std::erase_if(client.hello().find(tls::ext::kKeyShare)->keyShares,
                  [](const tls::KeyShareEntry& k) { return k.group == kHybridGroup; });
    EXPECT_OK(client.rebuildHello());
  }
  EXPECT_OK(client.start());
  auto wire = client.output();
  return must(parseHelloRecords(wire), "our ClientHello");
}

// Everything a fingerprint can see, apart from what is random per connection.
void expectSameShape(const HelloView& theirs, const HelloView& ours) {
  EXPECT_EQ(ours.recordVersion, theirs.recordVersion);
  EXPECT_EQ(ours.recordCount, theirs.recordCount);
  EXPECT_EQ(ours.legacyVersion, theirs.legacyVersion);
  EXPECT_EQ(ours.sessionId.size(), theirs.sessionId.size());
  EXPECT_EQ(shape(ours.cipherSuites), shape(theirs.cipherSuites)) << "cipher suites";
  EXPECT_EQ(ours.compressionMethods, theirs.compressionMethods) << "compression methods";

  EXPECT_EQ(extensionSet(ours), extensionSet(theirs)) << "extension set";
  // GREASE extensions: exactly one first (empty) and one last (one byte), for both.
  auto greasePlaces = [](const HelloView& h) {
    std::vector<std::string> out;
    for (size_t i = 0; i < h.extensions.size(); ++i) {
      if (!isGrease(h.extensions[i].type)) continue;
      bool last = i + 1 == h.extensions.size() ||
                  (i + 2 == h.extensions.size() && h.extensions.back().type == kPadding);
      out.push_back((i == 0 ? "first/" : last ? "last/" : "middle/") +
                    std::to_string(h.extensions[i].body.size()));
    }
    return out;
  };
  EXPECT_EQ(greasePlaces(ours), greasePlaces(theirs)) << "GREASE extensions";

  auto theirGroups = must(theirs.supportedGroups(), "their groups");
  auto ourGroups = must(ours.supportedGroups(), "our groups");
  EXPECT_EQ(shape(ourGroups), shape(theirGroups)) << "supported groups";
  auto theirShares = must(theirs.keyShares(), "their key shares");
  auto ourShares = must(ours.keyShares(), "our key shares");
  EXPECT_EQ(keyShareShape(ourShares), keyShareShape(theirShares)) << "key shares (group/length)";
  // The GREASE group leads both lists with the same value.
  auto sameGreaseGroup = [](const std::vector<uint16_t>& groups, const std::vector<KeyShare>& shares) {
    return !groups.empty() && !shares.empty() && isGrease(groups.front()) &&
           shares.front().group == groups.front();
  };
  EXPECT_EQ(sameGreaseGroup(ourGroups, ourShares), sameGreaseGroup(theirGroups, theirShares));

  EXPECT_EQ(shape(must(ours.signatureAlgorithms(), "our sigalgs")),
            shape(must(theirs.signatureAlgorithms(), "their sigalgs")))
      << "signature algorithms";
  EXPECT_EQ(must(ours.alpn(), "our ALPN"), must(theirs.alpn(), "their ALPN")) << "ALPN";
  EXPECT_EQ(shape(must(ours.supportedVersions(), "our versions")),
            shape(must(theirs.supportedVersions(), "their versions")))
      << "supported versions";
  EXPECT_EQ(must(ours.certCompressionAlgorithms(), "our cert compression"),
            must(theirs.certCompressionAlgorithms(), "their cert compression"))
      << "certificate compression algorithms";
  EXPECT_EQ(must(ours.serverName(), "our SNI"), must(theirs.serverName(), "their SNI"));

  auto theirEch = must(theirs.echOffer(), "their ECH");
  auto ourEch = must(ours.echOffer(), "our ECH");
  ASSERT_EQ(ourEch.has_value(), theirEch.has_value()) << "ECH offer";
  if (theirEch) {
    EXPECT_EQ(ourEch->kdf, theirEch->kdf);
    EXPECT_EQ(ourEch->aead, theirEch->aead);
    EXPECT_EQ(ourEch->encLen, theirEch->encLen);
    for (size_t len : {ourEch->payloadLen, theirEch->payloadLen}) {
      EXPECT_TRUE(len == 144 || len == 176 || len == 208 || len == 240) << "ECH payload " << len;
    }
  }

  // Every other extension carries nothing random: byte for byte.
  const std::set<uint16_t> checkedAbove = {0x000a, 0x000d, 0x002b, 0x0033, 0xfe0d, kPadding};
  for (const auto& e : theirs.extensions) {
    if (isGrease(e.type) || checkedAbove.count(e.type) != 0) continue;
    const RawExtension* mine = ours.find(e.type);
    if (mine == nullptr) continue;  // reported by the set comparison
    EXPECT_EQ(mine->body, e.body) << "body of extension " << hex16(e.type);
  }
}

std::string chromiumVersion() {
  base::RunOptions opts;
  opts.log = [](std::string_view) {};
  auto out = base::run(kChromiumPath, {"--version"}, opts);
  std::string v = out.output;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  auto nl = v.rfind('\n');
  return nl == std::string::npos ? v : v.substr(nl + 1);
}

TEST(ChromeParity, ClientHelloMatchesChromium) {
  if (!std::filesystem::exists(kChromiumPath)) {
    GTEST_SKIP() << kChromiumPath << " is not installed (scripts/setup installs Debian's chromium)";
  }
  std::cout << "browser: " << chromiumVersion() << "\n";
  auto cap = captureChromiumHello(kServerName, std::chrono::seconds(90));
  ASSERT_OK(cap);
  const HelloView& captured = cap->hello;

  std::vector<std::string> applied;
  HelloView theirs = withoutNewerFeatures(captured, applied);
  HelloView ours = ourHello(false);
  HelloView edited = ourHello(true);

  auto capturedJa4 = must(ja4(captured), "JA4 of chromium");
  auto theirJa4 = must(ja4(theirs), "JA4 of chromium as 133");
  auto ourJa4 = must(ja4(ours), "JA4 of ours");
  auto editedJa4 = must(ja4(edited), "JA4 of ours after the REALITY edit");
  std::cout << "chromium JA4:                   " << capturedJa4.fingerprint << "\n"
            << "chromium JA4 without newer:     " << theirJa4.fingerprint << "\n"
            << "ours JA4:                       " << ourJa4.fingerprint << "\n"
            << "ours JA4 after REALITY edit:    " << editedJa4.fingerprint << "\n"
            << "chromium JA4_r: " << capturedJa4.raw << "\n"
            << "ours JA4_r:     " << ourJa4.raw << "\n"
            << "hello sizes: chromium " << captured.message.size() << ", ours " << ours.message.size()
            << ", ours edited " << edited.message.size() << "\n";
  std::cout << "taken out of chromium's hello as newer than 133:";
  for (const auto& a : applied) std::cout << "\n  " << a;
  std::cout << (applied.empty() ? " nothing\n" : "\n");

  {
    SCOPED_TRACE("chromium (newer features taken out) vs ours");
    expectSameShape(theirs, ours);
    EXPECT_EQ(ourJa4.fingerprint, theirJa4.fingerprint) << "chromium " << theirJa4.raw
                                                        << "\nours     " << ourJa4.raw;
  }

  // What the REALITY layer sends: the hybrid group gone from both lists, an X25519 share left;
  // apart from that, the browser's shape. The padding rule may add an extension now that the
  // hello is shorter: then the whole message is exactly 512 bytes.
  {
    SCOPED_TRACE("chromium with the hybrid group removed vs ours after the REALITY edit");
    auto theirGroups = must(theirs.supportedGroups(), "their groups");
    std::erase(theirGroups, kHybridGroup);
    EXPECT_EQ(shape(must(edited.supportedGroups(), "edited groups")), shape(theirGroups))
        << "supported groups, hybrid removed";
    auto theirShares = must(theirs.keyShares(), "their key shares");
    std::erase_if(theirShares, [](const KeyShare& k) { return k.group == kHybridGroup; });
    auto editedShares = must(edited.keyShares(), "edited key shares");
    EXPECT_EQ(keyShareShape(editedShares), keyShareShape(theirShares)) << "key shares, hybrid removed";
    EXPECT_EQ(std::count_if(editedShares.begin(), editedShares.end(),
                            [](const KeyShare& k) { return k.group == kX25519 && k.data.size() == 32; }),
              1);
    EXPECT_EQ(extensionSet(edited, {kPadding}), extensionSet(theirs)) << "extension set";
    if (edited.find(kPadding) != nullptr) {
      EXPECT_EQ(edited.message.size(), 512u);
    } else {
      EXPECT_TRUE(edited.message.size() < 256 || edited.message.size() >= 512);
      EXPECT_EQ(editedJa4.fingerprint, ourJa4.fingerprint);
    }
  }
}

}  // namespace
}  // namespace chrome_parity
