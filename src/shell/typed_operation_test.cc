#include "shell/typed_operation.h"

#include <gtest/gtest.h>

#include "status_assertions.h"

namespace shell {
namespace {

using base::Json;

// Gives the converted id back so a test can see its exact value. The binding keeps the pointer, so
// the counter must outlive it.
Binding connectLike(int* calls) {
  return typedOperation<int64_t>("Connect", [calls](int64_t id) -> base::Result<Json> {
    ++*calls;
    return Json(id);
  });
}

TEST(TypedOperation, ConvertsInt64FromWhatAScriptSends) {
  int calls = 0;
  auto b = connectLike(&calls);
  EXPECT_EQ(b.name, "Connect");
  struct Case {
    const char* args;
    int64_t want;
  } cases[] = {
      {"[-1]", -1},
      {"[7]", 7},
      {"[7.0]", 7},
      {"[9007199254740993]", 9007199254740993},
      {"[-9223372036854775808]", INT64_MIN},
      {"[9223372036854775807]", INT64_MAX},
      {"[-9.2233720368547758e18]", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto r = b.call(Json::parse(c.args));
    ASSERT_OK(r) << c.args;
    EXPECT_EQ(r->get<int64_t>(), c.want) << c.args;
  }
  EXPECT_EQ(calls, 7);
}

TEST(TypedOperation, RejectsWrongCallsWithClearTextsAndNeverCalls) {
  int calls = 0;
  auto b = connectLike(&calls);
  // 9223372036854775808 is INT64_MAX + 1 and still an integer, so the message names its type;
  // 9.3e18 is a float, so the message shows the number itself.
  struct Case {
    const char* args;
    const char* text;
  } cases[] = {
      {"[]", "Connect: takes 1 argument, got 0"},
      {"[1,2]", "Connect: takes 1 argument, got 2"},
      {"{}", "Connect: takes 1 argument, got no argument list"},
      {R"(["3"])", "Connect: argument 1: string is not int64"},
      {"[true]", "Connect: argument 1: bool is not int64"},
      {"[null]", "Connect: argument 1: null is not int64"},
      {"[1.5]", "Connect: argument 1: 1.5 is not int64"},
      {"[9223372036854775808]", "Connect: argument 1: number is out of range for int64"},
      {"[9.3e18]", "Connect: argument 1: 9.3e+18 is out of range for int64"},
      {"[[1]]", "Connect: argument 1: array is not int64"},
  };
  for (const auto& c : cases) {
    auto r = b.call(Json::parse(c.args));
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.error().message(), c.text) << c.args;
  }
  EXPECT_EQ(calls, 0);
}

TEST(TypedOperation, BoolAndStringTakeOnlyTheirOwnType) {
  auto b = typedOperation<bool, std::string>(
      "Set", [](bool on, const std::string& s) -> base::Result<Json> {
        return Json::array({on, s});
      });
  EXPECT_EQ(*b.call(Json::parse(R"([true,"да"])")), Json::parse(R"([true,"да"])"));
  EXPECT_EQ(b.call(Json::parse(R"([1,"x"])")).error().message(),
            "Set: argument 1: number is not bool");
  EXPECT_EQ(b.call(Json::parse(R"([false,5])")).error().message(),
            "Set: argument 2: number is not string");
  // The first bad argument is the one reported.
  EXPECT_EQ(b.call(Json::parse(R"(["x",5])")).error().message(),
            "Set: argument 1: string is not bool");
}

// With no parameters an empty array passes the count check, and the function's error comes back
// without the "Disconnect: " prefix that conversion errors get.
TEST(TypedOperation, TheOperationsOwnErrorRejectsUnchanged) {
  auto b = typedOperation<>("Disconnect", []() -> base::Result<Json> {
    return base::Error("helper POST /disconnect: 500 boom");
  });
  EXPECT_EQ(b.call(Json::array()).error().message(), "helper POST /disconnect: 500 boom");
}

}  // namespace
}  // namespace shell
