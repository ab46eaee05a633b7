// Arbitrary entries into the checks of names and networks, and names into the matcher.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bypass/domain_name.h"
#include "bypass/rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto name = bypass::normalizeDomain(in);
  if (name.ok()) {
    if (name->empty() || name->size() > 253) __builtin_trap();
    // The normal form is its own normal form, and a set of it matches it.
    auto again = bypass::normalizeDomain(*name);
    if (!again.ok() || *again != *name) __builtin_trap();
    session::Bypass lists;
    lists.domains = {std::string(in)};
    auto set = bypass::RuleSet::Build(lists);
    if (!set.ok() || (*set)->matchName(*name) != bypass::Way::Direct) __builtin_trap();
  }
  (void)bypass::parseNetwork(in);
  return 0;
}
