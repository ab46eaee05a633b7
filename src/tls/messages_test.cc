// The allowed-extension lists the handshake hands to the message parsers.
#include "tls/messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "status_assertions.h"

namespace tls {
namespace {

// An extension block: each entry as type, u16 length, data.
Bytes extensions(const std::vector<std::pair<uint16_t, Bytes>>& list) {
  Bytes out;
  // Room up front: g++ 12 takes the growth of an empty vector here for an overflow.
  out.reserve(64);
  base::ByteWriter w(out);
  w.openBlock(2);
  for (const auto& [type, data] : list) {
    w.u16(type);
    w.openBlock(2);
    w.bytes(data);
    w.closeBlock();
  }
  w.closeBlock();
  return out;
}

TEST(Messages, TheFirstExtensionOutsideTheListIsNamed) {
  // server_name (empty, as a server echoes it), supported_groups, ALPN "h2", in that order.
  const Bytes ee = extensions({{ext::kServerName, {}},
                               {ext::kSupportedGroups, {0, 2, 0, 0x1d}},
                               {ext::kAlpn, {0, 3, 2, 'h', '2'}}});
  struct Case {
    std::string name;
    std::vector<AllowedExtension> list;
    std::optional<uint16_t> unexpected;
  };
  const std::vector<Case> cases = {
      {"all allowed",
       {{ext::kServerName, true}, {ext::kSupportedGroups, true}, {ext::kAlpn, true}},
       std::nullopt},
      {"order of the list does not matter",
       {{ext::kAlpn, true}, {ext::kServerName, true}, {ext::kSupportedGroups, true}},
       std::nullopt},
      {"listed, not allowed",
       {{ext::kServerName, true}, {ext::kSupportedGroups, true}, {ext::kAlpn, false}},
       ext::kAlpn},
      {"not listed", {{ext::kServerName, true}, {ext::kSupportedGroups, true}}, ext::kAlpn},
      {"the first in wire order",
       {{ext::kServerName, false}, {ext::kSupportedGroups, true}, {ext::kAlpn, false}},
       ext::kServerName},
      {"empty list", {}, ext::kServerName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseEncryptedExtensions(ee, c.list);
    ASSERT_OK(got);
    EXPECT_EQ(got->unexpectedExtension, c.unexpected);
    // The parse itself does not depend on the list.
    EXPECT_EQ(got->alpn, "h2");
    EXPECT_EQ(got->extensionTypes.size(), 3u);
  }
}

TEST(Messages, CertificateEntriesAreJudgedInOrder) {
  // Two certificates: the first with status_request, the second with an SCT list.
  Bytes body;
  body.reserve(64);  // as in extensions()
  base::ByteWriter w(body);
  w.u8(0);
  w.openBlock(3);
  for (uint16_t type : {ext::kStatusRequest, ext::kSignedCertificateTimestamp}) {
    w.openBlock(3);
    w.bytes(Bytes{0x30, 0x00});
    w.closeBlock();
    w.bytes(extensions({{type, {1, 2}}}));
  }
  w.closeBlock();

  const AllowedExtension both[] = {{ext::kStatusRequest, true},
                                   {ext::kSignedCertificateTimestamp, true}};
  const AllowedExtension statusOnly[] = {{ext::kStatusRequest, true}};
  auto ok = parseCertificate(body, both);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->certificates.size(), 2u);
  EXPECT_FALSE(ok->unexpectedExtension.has_value());
  auto refused = parseCertificate(body, statusOnly);
  ASSERT_OK(refused);
  EXPECT_EQ(refused->unexpectedExtension, ext::kSignedCertificateTimestamp);

  // A repeated extension is a malformed message whatever the list allows.
  const Bytes twice = extensions({{ext::kAlpn, {0, 3, 2, 'h', '2'}}, {ext::kAlpn, {}}});
  const AllowedExtension alpn[] = {{ext::kAlpn, true}};
  EXPECT_FALSE(parseEncryptedExtensions(twice, alpn).ok());
}

}  // namespace
}  // namespace tls
