#include "app/update_version.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace app {
namespace {

struct Version {
  std::vector<unsigned long> numbers;
  bool tagged = false;  // "~tag": a development build of those numbers
};

base::Result<Version> parseVersion(std::string_view text) {
  auto bad = [&] { return base::Error(base::cat("bad version ", base::quote(text))); };
  Version v;
  std::string_view rest = text;
  if (size_t tilde = rest.find('~'); tilde != std::string_view::npos) {
    std::string_view tag = rest.substr(tilde + 1);
    if (tag.empty()) return bad();
    for (char c : tag) {
      if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '.') return bad();
    }
    v.tagged = true;
    rest = rest.substr(0, tilde);
  }
  while (true) {
    size_t n = 0;
    unsigned long value = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      if (n >= 9) return bad();
      value = value * 10 + static_cast<unsigned long>(rest[n] - '0');
      ++n;
    }
    if (n == 0) return bad();
    v.numbers.push_back(value);
    rest.remove_prefix(n);
    if (rest.empty()) break;
    if (rest.front() != '.') return bad();
    rest.remove_prefix(1);
  }
  return v;
}

}  // namespace

base::Result<int> compareVersions(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  if (!va) return va.error();
  auto vb = parseVersion(b);
  if (!vb) return vb.error();
  size_t n = std::max(va->numbers.size(), vb->numbers.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned long x = i < va->numbers.size() ? va->numbers[i] : 0;
    unsigned long y = i < vb->numbers.size() ? vb->numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va->tagged != vb->tagged) return va->tagged ? -1 : 1;
  return 0;
}

base::Status requireNewer(const std::string& offered, const std::string& current) {
  if (offered.empty()) return base::Error("в обновлении не указана версия");
  auto order = compareVersions(offered, current);
  if (!order) return base::Error::WrapText("в обновлении не указана версия", order.error());
  if (*order <= 0) {
    return base::Error(base::cat("обновление не новее установленной версии: ", offered,
                                 " (установлена ", current, ")"));
  }
  return base::ok();
}

}  // namespace app
