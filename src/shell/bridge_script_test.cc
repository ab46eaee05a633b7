/*
 * Checks the text that passes between the page and the shell, with no webview running: strings go
 * into the bridge functions and the resulting script, parsed call or verdict is compared. The
 * expected scripts are matched character for character, so a change in spacing or escaping fails
 * here too.
 */
#include "shell/bridge_script.h"

#include <gtest/gtest.h>

#include "status_assertions.h"

namespace shell {
namespace {

TEST(BridgeScript, NamesEveryOperationAndBothHandlers) {
  auto s = bridgeScript({"Bootstrap", "Connect"});
  EXPECT_NE(s.find(R"(["Bootstrap","Connect"].forEach)"), std::string::npos);
  EXPECT_NE(s.find("handlers.qvCall.postMessage"), std::string::npos);
  EXPECT_NE(s.find("handlers.qvDrag.postMessage"), std::string::npos);
  EXPECT_EQ(s.find('@'), std::string::npos) << "a placeholder was left";
}

TEST(ParsePageCall, TakesWhatTheBridgeSends) {
  auto c = parsePageCall(R"({"id":7,"op":"Connect","args":[3]})");
  ASSERT_OK(c);
  EXPECT_EQ(c->id, 7);
  EXPECT_EQ(c->op, "Connect");
  EXPECT_EQ(c->args, base::Json::array({3}));
  // A call without "args" still parses and yields an empty array, so an operation can count on
  // receiving an array.
  auto none = parsePageCall(R"({"id":1,"op":"Status"})");
  ASSERT_OK(none);
  EXPECT_EQ(none->args, base::Json::array());
}

TEST(ParsePageCall, RefusesAnythingElse) {
  // Valid JSON is not enough: a quoted or fractional id and a numeric op are refused, as is text
  // cut off midway.
  for (auto text : {"", "[]", "{}", R"({"id":"1","op":"Status"})", R"({"id":1,"op":2})",
                    R"({"id":1.5,"op":"Status"})", "{\"id\":1,"}) {
    EXPECT_FALSE(parsePageCall(text).ok()) << text;
  }
}

TEST(FromAppPage, OnlyTheMainFrameOfTheAppsSchemeMayCall) {
  struct Case {
    bool mainFrame;
    const char* url;
    bool allowed;
  } cases[] = {
      {true, "app://localhost/", true},
      {true, "app://localhost/index.html#x", true},
      {false, "app://localhost/", false},  // a frame inside the page
      {true, "https://example.com/", false},
      {true, "about:blank", false},
      {true, "data:text/html,<script>", false},
      {true, "apps://localhost/", false},
      {true, "app:", false},
      {true, "app://", false},
      {true, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromAppPage(c.mainFrame, c.url), c.allowed) << c.mainFrame << " " << c.url;
  }
}

TEST(SettleScripts, CarryTheValueAsJsonSafeInAScript) {
  EXPECT_EQ(resolveScript(3, base::Json::parse(R"({"a":[1,null]})")),
            R"(window.__qvSettle(3,true,{"a":[1,null]});)");
  // A default-built Json is null, so an operation without a result still resolves its promise.
  EXPECT_EQ(resolveScript(4, base::Json()), "window.__qvSettle(4,true,null);");
  // A text that could end the script or the page stays inside its string.
  EXPECT_EQ(rejectScript(5, "нет \"связи\" </script>\u2028"),
            "window.__qvSettle(5,false,\"нет \\\"связи\\\" \\u003c/script\\u003e\\u2028\");");
}

}  // namespace
}  // namespace shell
