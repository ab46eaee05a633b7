/*
 * Checks normalising, filtering and order together on whole locale lists.
 */
#include "shell/languages.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(WebLanguages, FromLocaleNames) {
  EXPECT_EQ(webLanguages({"ru_RU.UTF-8", "ru_RU", "ru.UTF-8", "ru", "C"}),
            (std::vector<std::string>{"ru-RU", "ru"}));
  // "de_DE@euro" and "de_DE" both become "de-DE", which is kept once.
  EXPECT_EQ(webLanguages({"de_DE@euro", "de_DE", "de", "en_US.UTF-8", "C.UTF-8", "POSIX"}),
            (std::vector<std::string>{"de-DE", "de", "en-US"}));
  EXPECT_TRUE(webLanguages({"C"}).empty());
}

}  // namespace
}  // namespace shell
