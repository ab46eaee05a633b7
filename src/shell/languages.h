// The user's languages for the webview's navigator.language, from the locale names the toolkit
// reads out of LANGUAGE, LC_ALL, LC_MESSAGES and LANG ("ru_RU.UTF-8", "ru", "C"): encodings and
// modifiers dropped, "_" written as "-", "C" and "POSIX" and repeats left out, order kept. The
// webview otherwise falls back to English whenever the C library lacks the user's locale.
#pragma once

#include <string>
#include <vector>

namespace shell {

std::vector<std::string> webLanguages(const std::vector<std::string>& localeNames);

}  // namespace shell
