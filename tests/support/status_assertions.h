// EXPECT_OK(x) and ASSERT_OK(x): x (a base::Status, a base::Result, or anything with ok()) must
// hold no error. On failure the test says which expression failed and prints the error's message,
// so a broken test reads "connect(p) failed: dial 127.0.0.1:443: connection refused" rather than
// "false". More context streams after them as after any assertion: ASSERT_OK(r) << "second try".
#pragma once

#include <gtest/gtest.h>

#include <ostream>

namespace testsupport {

template <class R>
::testing::AssertionResult isOk(const char* text, const R& r) {
  if (r.ok()) return ::testing::AssertionSuccess();
  // A base::Error says it with message(); a test helper's own error is printed as it prints, and
  // a helper with no error to tell (a listener that could not bind) just is not ok.
  if constexpr (requires { r.error().message(); }) {
    return ::testing::AssertionFailure() << text << " failed: " << r.error().message();
  } else if constexpr (requires(std::ostream & o) { o << r.error(); }) {
    return ::testing::AssertionFailure() << text << " failed: " << r.error();
  } else {
    return ::testing::AssertionFailure() << text << " is not ok";
  }
}

}  // namespace testsupport

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::testsupport::isOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::testsupport::isOk, expr)
