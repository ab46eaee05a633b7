#include "base/json.h"

#include <gtest/gtest.h>

#include "status_assertions.h"

namespace base {
namespace {

TEST(JsonTest, CompactOutputEscapesMarkupCharacters) {
  Json j;
  j["state"] = "connected";
  j["stats"] = "a<b>&c \u2028";
  j["n"] = 1;
  EXPECT_EQ(dumpCompact(j),
            R"({"state":"connected","stats":"a\u003cb\u003e\u0026c \u2028","n":1})");
  Json k;
  k["z"] = 1;
  k["a"] = Json::array({"x<"});
  EXPECT_EQ(dumpIndented(k), "{\n  \"z\": 1,\n  \"a\": [\n    \"x\\u003c\"\n  ]\n}");
  // Invalid UTF-8 is replaced, not thrown.
  EXPECT_EQ(dumpCompact(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonTest, StrictParseErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {"{\"host\":", "unexpected EOF"},
      {"{\"host\" 1}", "invalid character '1' at offset 8"},
      {"nope", "invalid character 'o' at offset 1"},
      {"{} x", "invalid character 'x' at offset 3"},
      {"{\"mtu\":3e800}", "json: number out of range"},
  };
  for (const auto& c : cases) {
    auto r = parseStrict(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
  auto ok = parseStrict(" {\"a\":[1,2]} \n");
  ASSERT_OK(ok);
  EXPECT_EQ((*ok)["a"][1], 2);
}

TEST(JsonTest, LenientParse) {
  EXPECT_FALSE(parseLenient("{not json").has_value());
  EXPECT_FALSE(parseLenient("").has_value());
  EXPECT_FALSE(parseLenient("[3e800]").has_value());
  EXPECT_TRUE(parseLenient("{\"a\":1}").has_value());
}

struct Prefs {
  bool adBlock = false;
  int64_t lastServer = 0;
  int helperPort = 0;
  std::string token;
  std::vector<std::string> dns{"9.9.9.9"};
  std::optional<std::vector<std::string>> backups;
};

void read(FieldReader& r, Prefs& p) {
  r.field("ad_block", p.adBlock)
      .field("last_server_id", p.lastServer)
      .field("helper_port", p.helperPort)
      .field("helper_token", p.token)
      .field("dns", p.dns)
      .field("backups", p.backups);
}

TEST(JsonTest, FieldByFieldWrongTypesLeaveFieldsAndTakeOthers) {
  Json j = *parseLenient(R"({"ad_block":true,"helper_port":"47000","helper_token":"t",
      "last_server_id":1.5,"unknown":{"x":1},"dns":null,"backups":["a","b"]})");
  Prefs p;
  p.helperPort = 5;
  p.lastServer = 3;
  FieldReader r(j);
  read(r, p);
  EXPECT_TRUE(p.adBlock);
  EXPECT_EQ(p.helperPort, 5);   // string: unchanged
  EXPECT_EQ(p.lastServer, 3);   // fraction: unchanged
  EXPECT_EQ(p.token, "t");
  EXPECT_TRUE(p.dns.empty());   // null empties a list
  ASSERT_TRUE(p.backups.has_value());
  EXPECT_EQ(*p.backups, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.error().has_value());
}

TEST(JsonTest, StrictReportsFirstMismatch) {
  Json j = *parseLenient(R"({"helper_port":"47000","ad_block":1,"helper_token":"t"})");
  Prefs p;
  FieldReader r(j, FieldReader::Mode::Strict);
  read(r, p);
  ASSERT_TRUE(r.error().has_value());
  // The first in the order the record reads its fields.
  EXPECT_EQ(r.error()->message(), "json: cannot unmarshal number 1 into field \"ad_block\" of type bool");
  EXPECT_EQ(p.token, "t");

  Json arr = Json::array();
  FieldReader top(arr, FieldReader::Mode::Strict);
  ASSERT_TRUE(top.error().has_value());
  EXPECT_EQ(top.error()->message(), "json: cannot unmarshal array into an object");
}

TEST(JsonTest, IntegerRanges) {
  Json j = *parseLenient(R"({"a":70000,"b":-1,"c":255,"d":-9223372036854775808})");
  uint16_t a = 1;
  uint8_t b = 1, c = 0;
  int64_t d = 0;
  FieldReader(j).field("a", a).field("b", b).field("c", c).field("d", d);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 255);
  EXPECT_EQ(d, INT64_MIN);
}

}  // namespace
}  // namespace base
