// Unit tests of the control-plane client's pieces that need no network.
#include <gtest/gtest.h>

#include <thread>

#include "backend/client.h"
#include "backend/context.h"
#include "backend/http_error.h"
#include "backend/records.h"
#include "backend/text.h"
#include "status_assertions.h"

namespace backend {
namespace {

using base::Json;
using std::chrono::milliseconds;

Settings testSettings() {
  Settings s;
  s.primaryHost = "api.primary.invalid";
  s.pinnedAddress = "192.0.2.10";
  return s;
}

TEST(MergeUnique, KeepsFirstSeenOrderTrimsAndDrops) {
  EXPECT_EQ(mergeUnique({"a", " b "}, {"b", "", "   ", "c", "a ", "\tc\n"}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(mergeUnique({}, {" ", ""}).empty());
}

TEST(Learn, MergesHostsAndPinnedEntries) {
  Client c(testSettings());
  EXPECT_TRUE(c.backupHosts().empty());
  EXPECT_EQ(c.pinnedIPs(), (std::vector<std::string>{"192.0.2.10"}));

  c.learn({"A", "B"}, {"P", "Q"});
  EXPECT_EQ(c.backupHosts(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c.pinnedIPs(), (std::vector<std::string>{"192.0.2.10", "P", "Q"}));

  c.learn({"B", "C"}, {"Q", "R"});
  EXPECT_EQ(c.backupHosts(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(c.pinnedIPs(), (std::vector<std::string>{"192.0.2.10", "Q", "R", "P"}));

  // The built-in address delivered again, a copy padded with blanks, empty and blank entries.
  c.learn({" A ", "", "api.primary.invalid"}, {"192.0.2.10", " R ", "", "  ", "S|name.test"});
  EXPECT_EQ(c.backupHosts(), (std::vector<std::string>{"A", "B", "C", "api.primary.invalid"}));
  EXPECT_EQ(c.pinnedIPs(),
            (std::vector<std::string>{"192.0.2.10", "R", "S|name.test", "Q", "P"}));

  // Nothing delivered changes nothing.
  c.learn({}, {});
  EXPECT_EQ(c.pinnedIPs().front(), "192.0.2.10");
  EXPECT_EQ(c.pinnedIPs().size(), 5u);
}

TEST(HTTPError, MessageAndClientRangeThroughWrapping) {
  base::Error e = newHTTPError(404, "not here");
  EXPECT_EQ(e.message(), "http 404: not here");
  ASSERT_NE(e.As<HTTPError>(), nullptr);
  EXPECT_EQ(e.As<HTTPError>()->Status, 404);
  EXPECT_EQ(e.As<HTTPError>()->Body, "not here");

  struct Case {
    int status;
    bool client;
  } cases[] = {{399, false}, {400, true}, {404, true}, {499, true}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    base::Error wrapped = base::Error::Wrap("outer", base::Error::Wrap("inner", newHTTPError(c.status, "")));
    EXPECT_EQ(isClientHTTPError(wrapped), c.client) << c.status;
    // The text-only form does not keep the status reachable.
    EXPECT_FALSE(isClientHTTPError(base::Error::WrapText("outer", newHTTPError(c.status, ""))));
  }
  EXPECT_FALSE(isClientHTTPError(base::Error("http 404: looks like one")));
}

TEST(Text, TrimSpaceAndQueryEscape) {
  EXPECT_EQ(trimSpace("  hello world \t\r\n"), "hello world");
  EXPECT_EQ(trimSpace("\xC2\xA0\xE3\x80\x80текст\xE2\x80\x83"), "текст");  // NBSP, U+3000, U+2003
  EXPECT_EQ(trimSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");            // U+200B is not a space
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(queryEscape("a b&c=d/é~-_.Z9"), "a+b%26c%3Dd%2F%C3%A9~-_.Z9");
}

TEST(Context, DeadlineCancelAndChildren) {
  Context background;
  EXPECT_FALSE(background.done());
  EXPECT_FALSE(background.deadline().has_value());

  Context timed = Context::withTimeout(milliseconds(30));
  EXPECT_FALSE(timed.done());
  std::this_thread::sleep_for(milliseconds(60));
  ASSERT_TRUE(timed.err().has_value());
  EXPECT_TRUE(timed.err()->Is(errDeadlineExceeded()));
  EXPECT_EQ(timed.err()->message(), "context deadline exceeded");

  Context parent;
  Context child = parent.child(std::chrono::hours(1));
  child.cancel();
  EXPECT_TRUE(child.err()->Is(errCanceled()));
  EXPECT_FALSE(parent.done());
  Context child2 = parent.child(std::chrono::hours(1));
  parent.cancel();
  EXPECT_TRUE(child2.err()->Is(errCanceled()));

  Context outer = Context::withTimeout(milliseconds(50));
  Context inner = outer.child(std::chrono::hours(1));
  EXPECT_EQ(inner.deadline(), outer.deadline());
}

TEST(Records, AppConfigDecodesIgnoringUnknownKeysAndWritesEveryKey) {
  auto j = base::parseStrict(
      R"({"min_version":"0.2","notice":"hi","tunnel_mtu":1400,"dns_servers":["1.1.1.1"],)"
      R"("control_ips":[],"future_key":{"x":1},"desktop_version":"0.30"})");
  ASSERT_OK(j);
  AppConfig cfg;
  EXPECT_FALSE(decodeJSON(*j, cfg).has_value());
  EXPECT_EQ(cfg.TunnelMTU, 1400);
  EXPECT_EQ(cfg.DesktopVersion, "0.30");
  EXPECT_FALSE(cfg.ControlHosts.has_value());
  ASSERT_TRUE(cfg.ControlIPs.has_value());
  EXPECT_TRUE(cfg.ControlIPs->empty());
  EXPECT_EQ(base::dumpCompact(toJSON(cfg)),
            R"({"min_version":"0.2","notice":"hi","tunnel_mtu":1400,"dns_servers":["1.1.1.1"],)"
            R"("control_hosts":null,"control_ips":[],"desktop_version":"0.30",)"
            R"("bypass_domains":null,"bypass_networks":null})");

  AppConfig empty;
  EXPECT_FALSE(decodeJSON(Json::object(), empty).has_value());
  EXPECT_EQ(base::dumpCompact(toJSON(empty)),
            R"({"min_version":"","notice":"","tunnel_mtu":0,"dns_servers":null,)"
            R"("control_hosts":null,"control_ips":null,"desktop_version":"",)"
            R"("bypass_domains":null,"bypass_networks":null})");

  // The service's country list, as given; an older service sends none (null above).
  AppConfig withList;
  EXPECT_FALSE(decodeJSON(*base::parseStrict(R"({"bypass_domains":["ru","gosuslugi.ru"],)"
                                             R"("bypass_networks":["5.8.0.0/16"]})"),
                          withList)
                   .has_value());
  ASSERT_TRUE(withList.BypassDomains.has_value());
  EXPECT_EQ(*withList.BypassDomains, (std::vector<std::string>{"ru", "gosuslugi.ru"}));
  EXPECT_EQ(base::dumpCompact(toJSON(withList).at("bypass_networks")), R"(["5.8.0.0/16"])");
}

TEST(Records, ServerListAndTicketsRoundTrip) {
  const char* servers =
      R"({"servers":[{"id":7,"name":"Amsterdam","country":"NL","flag":"🇳🇱","is_default":true,)"
      R"("online":true,"host":"203.0.113.5","port":443,"uuid":"u","public_key":"k","short_id":"ab",)"
      R"("server_name":"www.example.com","load":0.5}],"total":1})";
  serversResponse sr;
  EXPECT_FALSE(decodeJSON(*base::parseStrict(servers), sr).has_value());
  ASSERT_TRUE(sr.Servers.has_value());
  ASSERT_EQ(sr.Servers->size(), 1u);
  EXPECT_EQ(base::dumpCompact(toJSON(sr.Servers)),
            R"([{"id":7,"name":"Amsterdam","country":"NL","flag":"🇳🇱","is_default":true,)"
            R"("online":true,"host":"203.0.113.5","port":443,"uuid":"u","public_key":"k",)"
            R"("short_id":"ab","server_name":"www.example.com"}])");

  serversResponse none;
  EXPECT_FALSE(decodeJSON(Json::object(), none).has_value());
  EXPECT_EQ(base::dumpCompact(toJSON(none.Servers)), "null");
  serversResponse emptyList;
  EXPECT_FALSE(decodeJSON(*base::parseStrict(R"({"servers":[]})"), emptyList).has_value());
  EXPECT_EQ(base::dumpCompact(toJSON(emptyList.Servers)), "[]");

  const char* tickets =
      R"({"tickets":[{"id":3,"status":"open","subject":"s","created_at":1700000000123,)"
      R"("updated_at":1700000000999,"messages":[{"id":1,"sender":"user","text":"t",)"
      R"("attachment":"","created_at":1700000000123,"read":false}]},{"id":4}]})";
  supportHistoryResponse hr;
  EXPECT_FALSE(decodeJSON(*base::parseStrict(tickets), hr).has_value());
  ASSERT_EQ(hr.Tickets->size(), 2u);
  EXPECT_EQ(hr.Tickets->at(0).CreatedAt, 1700000000123);
  EXPECT_EQ(base::dumpCompact(toJSON(hr.Tickets)),
            R"([{"id":3,"status":"open","subject":"s","created_at":1700000000123,)"
            R"("updated_at":1700000000999,"messages":[{"id":1,"sender":"user","text":"t",)"
            R"("attachment":"","created_at":1700000000123}]},)"
            R"({"id":4,"status":"","subject":"","created_at":0,"updated_at":0,"messages":null}])");
}

TEST(Records, WrongTypesAreReportedWithTheRestStillTaken) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"tunnel_mtu":"big","notice":"n"})", "\"tunnel_mtu\""},
      {R"([1,2])", "cannot unmarshal array"},
      {R"({"dns_servers":[1]})", "\"dns_servers\""},
      {R"({"bypass_domains":"ru"})", "\"bypass_domains\""},
  };
  for (const auto& c : cases) {
    AppConfig cfg;
    auto err = decodeJSON(*base::parseStrict(c.json), cfg);
    ASSERT_TRUE(err.has_value()) << c.json;
    EXPECT_NE(err->message().find(c.want), std::string::npos) << err->message();
  }
  AppConfig cfg;
  (void)decodeJSON(*base::parseStrict(R"({"tunnel_mtu":"big","notice":"n"})"), cfg);
  EXPECT_EQ(cfg.Notice, "n");

  serversResponse sr;
  auto err = decodeJSON(*base::parseStrict(R"({"servers":[{"id":1},{"port":"x"}]})"), sr);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message().find("servers[1]"), std::string::npos) << err->message();
}

}  // namespace
}  // namespace backend
