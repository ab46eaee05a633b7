/*
 * Normalises each locale name, then keeps it only if it is new.
 */
#include "shell/languages.h"

#include <algorithm>

namespace shell {

std::vector<std::string> webLanguages(const std::vector<std::string>& localeNames) {
  std::vector<std::string> out;
  for (std::string name : localeNames) {
    if (auto cut = name.find_first_of(".@"); cut != std::string::npos) name.resize(cut);
    // Tested after the cut, so "C.UTF-8" is already "C" and is skipped.
    if (name.empty() || name == "C" || name == "POSIX") continue;
    std::replace(name.begin(), name.end(), '_', '-');
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

}  // namespace shell
