#include "ipc/params_check.h"
#include "ipc/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "status_assertions.h"

namespace ipc {
namespace {

TEST(RecordsTest, ParamsWireFormKeysInOrder) {
  session::Params p{"vpn.example.net", 443, "u-1", "pk", "ab12", "www.example.com", 1400,
           {"1.1.1.1", "2606:4700::1111"}, true, true, false};
  EXPECT_EQ(base::dumpCompact(toJson(p)),
            R"({"host":"vpn.example.net","port":443,"uuid":"u-1","public_key":"pk",)"
            R"("short_id":"ab12","server_name":"www.example.com","mtu":1400,)"
            R"("dns":["1.1.1.1","2606:4700::1111"],"ad_block":true,"kill_switch":true,)"
            R"("allow_lan":false})");
  auto back = decodeParams(base::dumpCompact(toJson(p)));
  ASSERT_OK(back);
  EXPECT_EQ(*back, p);

  // Every key is written even when zero; no DNS list is null.
  EXPECT_EQ(base::dumpCompact(toJson(session::Params{})),
            R"({"host":"","port":0,"uuid":"","public_key":"","short_id":"","server_name":"",)"
            R"("mtu":0,"dns":null,"ad_block":false,"kill_switch":false,"allow_lan":false})");
}

TEST(RecordsTest, ParamsDecodingIgnoresUnknownAndMissingKeys) {
  auto p = decodeParams(R"({"port":8443,"extra":{"x":[1,2]},"dns":null,"mtu":-5,"ad_block":false})");
  ASSERT_OK(p);
  session::Params want;
  want.port = 8443;
  want.mtu = -5;
  EXPECT_EQ(*p, want);
  auto nul = decodeParams("null");
  ASSERT_OK(nul);
  EXPECT_EQ(*nul, session::Params{});
}

TEST(RecordsTest, ParamsDecodingErrorsAreTheDecodersText) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"host":1})", R"(json: cannot unmarshal number 1 into field "host" of type string)"},
      {R"({"port":"443"})", R"(json: cannot unmarshal string into field "port" of type int32)"},
      {R"({"port":1e3})", R"(json: cannot unmarshal number 1000.0 into field "port" of type int32)"},
      {R"({"dns":"1.1.1.1"})", R"(json: cannot unmarshal string into field "dns" of type []string)"},
      {R"({"ad_block":"yes"})", R"(json: cannot unmarshal string into field "ad_block" of type bool)"},
      {"[1]", "json: cannot unmarshal array into an object"},
      {R"({"host":"a"} x)", "invalid character 'x' at offset 13"},
  };
  for (const auto& c : cases) {
    auto p = decodeParams(c.body);
    ASSERT_FALSE(p.ok()) << c.body;
    EXPECT_EQ(p.error().message(), c.error) << c.body;
  }
}

// "bypass" is written only with an entry (a record without one reads as before in older helpers)
// and read back as sent; the same object alone is the body of "/bypass".
TEST(RecordsTest, BypassRulesRideInTheConnectRecordAndAlone) {
  session::Params p;
  p.port = 443;
  p.bypass.domains = {"ru", "пример.рф"};
  p.bypass.tunnelNetworks = {"10.1.0.0/16"};
  std::string text = base::dumpCompact(toJson(p));
  EXPECT_NE(text.find(R"(,"bypass":{"domains":["ru","пример.рф"],"networks":[],)"
                      R"("tunnel_domains":[],"tunnel_networks":["10.1.0.0/16"]}})"),
            std::string::npos)
      << text;
  auto back = decodeParams(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, p);
  EXPECT_EQ(base::dumpCompact(toJson(session::Params{})).find("bypass"), std::string::npos);

  auto alone = decodeBypass(R"({"networks":["192.0.2.0/24"],"future":1})");
  ASSERT_OK(alone);
  EXPECT_EQ(alone->networks, std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_TRUE(alone->domains.empty());
  auto none = decodeParams(R"({"bypass":null})");
  ASSERT_OK(none);
  EXPECT_TRUE(none->bypass.empty());

  struct Case {
    const char* body;
    bool alone;  // decoded as the body of "/bypass"
    const char* error;
  } cases[] = {
      {R"({"bypass":["ru"]})", false,
       R"(json: cannot unmarshal array into field "bypass" of type object)"},
      {R"({"bypass":{"domains":"ru"}})", false,
       R"(json: cannot unmarshal string into field "domains" of type []string)"},
      {R"({"tunnel_networks":[1]})", true,
       R"(json: cannot unmarshal array into field "tunnel_networks" of type []string)"},
      {R"(["ru"])", true, "json: cannot unmarshal array into an object"},
      {"", true, "EOF"},
  };
  for (const auto& c : cases) {
    std::optional<base::Error> err =
        c.alone ? decodeBypass(c.body).err() : decodeParams(c.body).err();
    ASSERT_TRUE(err.has_value()) << c.body;
    EXPECT_EQ(err->message(), c.error) << c.body;
  }
}

TEST(RecordsTest, BypassEntriesAreCheckedAtTheDoor) {
  session::Params p;
  p.port = 443;
  p.bypass.domains = {"ok.example", "bad..example"};
  auto refused = checkParams(p);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->message, R"(bypass domains: "bad..example": empty label)");
  p.bypass.domains.pop_back();
  p.bypass.networks = {"10.0.0.0/8"};
  EXPECT_FALSE(checkBypass(p.bypass).has_value());
}

TEST(RecordsTest, StatusWireFormEscapesAndBigCounters) {
  StatusResponse s{"connected", 1700000000, 18446744073709551615ull, 7,
                   R"({"note":"<a>&b"})"};
  std::string text = base::dumpCompact(toJson(s));
  EXPECT_EQ(text,
            R"({"state":"connected","since":1700000000,"rx_bytes":18446744073709551615,)"
            R"("tx_bytes":7,"stats":"{\"note\":\"\u003ca\u003e\u0026b\"}"})");
  auto back = decodeStatus(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(base::dumpCompact(okJson()), R"({"ok":true})");

  // "blocked" appears only while the kill switch holds traffic, so other answers stay as they were.
  s.blocked = true;
  text = base::dumpCompact(toJson(s));
  EXPECT_THAT(text, ::testing::EndsWith(R"(,"blocked":true})"));
  back = decodeStatus(text);
  ASSERT_OK(back);
  EXPECT_TRUE(back->blocked);
}

// A record the door lets through: the server's identity, key and short id decode.
session::Params passing() {
  session::Params p;
  p.host = "vpn.example";
  p.port = 443;
  p.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  p.publicKey = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";
  p.shortID = "0a1b";
  return p;
}

TEST(RecordsTest, DnsEntriesMustBeAddressLiterals) {
  session::Params p = passing();
  EXPECT_EQ(checkParams(p), std::nullopt);
  p.dns = {"1.1.1.1", "8.8.8.8", "::1", "2001:db8::53"};
  EXPECT_EQ(checkParams(p), std::nullopt);
  struct Case {
    std::string entry;
    std::string error;
  } refused[] = {
      {"dns.google", R"(dns server "dns.google" is not an IP address)"},
      {"1.1.1.1 ", R"(dns server "1.1.1.1 " is not an IP address)"},
      {"1.1.1.1;reboot", R"(dns server "1.1.1.1;reboot" is not an IP address)"},
      {"-x", R"(dns server "-x" is not an IP address)"},
      {"", R"(dns server "" is not an IP address)"},
      {"01.1.1.1", R"(dns server "01.1.1.1" is not an IP address)"},
      {std::string("1.1.1.1\0x", 9), R"(dns server "1.1.1.1\x00x" is not an IP address)"},
  };
  for (const auto& c : refused) {
    p.dns = {"9.9.9.9", c.entry};
    auto refusal = checkParams(p);
    ASSERT_TRUE(refusal) << c.entry;
    EXPECT_EQ(refusal->status, 400);
    EXPECT_EQ(refusal->message, c.error);
  }
}

// The checks run in a fixed order, so a record with several faults always gets the same answer.
TEST(RecordsTest, ChecksRunInOrderDnsPortServer) {
  session::Params p = passing();
  p.dns = {"x"};
  p.port = 0;
  p.uuid = "u";
  auto r = checkParams(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, R"(dns server "x" is not an IP address)");
  p.dns.clear();
  r = checkParams(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->message, "invalid port 0: must be 1 to 65535");
  p.port = 65535;
  r = checkParams(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->message, "core start: invalid uuid: expected 32 hex chars");
}

}  // namespace
}  // namespace ipc
