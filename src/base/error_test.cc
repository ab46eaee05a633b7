#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"
#include "status_assertions.h"

namespace base {
namespace {

const Error kEOF("EOF");

struct HTTPStatus {
  int code;
};

TEST(ErrorTest, WrapKeepsCauseReachableAndWrapTextDoesNot) {
  Error inner = Error::Wrap("read header", kEOF);
  Error outer = Error::Wrap("dial", inner);
  EXPECT_EQ(outer.message(), "dial: read header: EOF");
  EXPECT_TRUE(outer.Is(kEOF));
  EXPECT_TRUE(outer.Is(inner));
  ASSERT_TRUE(outer.cause().has_value());
  EXPECT_EQ(outer.cause()->message(), "read header: EOF");

  Error flat = Error::WrapText("dial", inner);
  EXPECT_EQ(flat.message(), "dial: read header: EOF");
  EXPECT_FALSE(flat.Is(kEOF));
  EXPECT_FALSE(flat.cause().has_value());
}

TEST(ErrorTest, IdentityIsNotTextEquality) {
  Error lookalike("EOF");
  EXPECT_FALSE(lookalike.Is(kEOF));
  EXPECT_FALSE(Error::Wrap("x", lookalike).Is(kEOF));
  Error copy = kEOF;
  EXPECT_TRUE(copy.Is(kEOF));
}

TEST(ErrorTest, DetailFoundThroughWrapping) {
  Error http = Error::WithDetail("http 404: not found", HTTPStatus{404});
  Error wrapped = Error::Wrap("config", Error::Wrap("attempt", http));
  ASSERT_NE(wrapped.As<HTTPStatus>(), nullptr);
  EXPECT_EQ(wrapped.As<HTTPStatus>()->code, 404);
  EXPECT_EQ(Error::WrapText("config", http).As<HTTPStatus>(), nullptr);
  EXPECT_EQ(wrapped.As<int>(), nullptr);
}

TEST(ErrorTest, ErrTextAndResult) {
  EXPECT_EQ(errText(std::nullopt), "<nil>");
  EXPECT_EQ(errText(Error("boom")), "boom");

  Result<int> good = 7;
  ASSERT_OK(good);
  EXPECT_EQ(*good, 7);
  EXPECT_EQ(errText(good.err()), "<nil>");
  Result<int> bad = Error("bad");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad");

  Status s = ok();
  EXPECT_OK(s);
  Status f = Error("failed");
  EXPECT_EQ(errText(f.err()), "failed");
}

}  // namespace
}  // namespace base
