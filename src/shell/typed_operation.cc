#include "shell/typed_operation.h"

#include <cmath>

namespace shell::detail {

namespace {

// How a value that did not convert is named in the message: its type, or a number itself.
std::string describe(const base::Json& v) {
  if (v.is_number_float()) return base::dumpCompact(v);
  if (v.is_null()) return "null";
  return base::jsonTypeName(v);
}

}  // namespace

base::Result<int64_t> argInt64(const base::Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX))
      return base::Error(describe(v) + " is out of range for int64");
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d) {
      // 2^63 is the first double above the range; every double below it converts exactly.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
      return base::Error(describe(v) + " is out of range for int64");
    }
  }
  return base::Error(describe(v) + " is not int64");
}

base::Result<bool> argBool(const base::Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return base::Error(describe(v) + " is not bool");
}

base::Result<std::string> argString(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::Error(describe(v) + " is not string");
}

std::string countError(const std::string& op, size_t want, const base::Json& args) {
  std::string got = args.is_array() ? std::to_string(args.size()) : "no argument list";
  return op + ": takes " + std::to_string(want) + (want == 1 ? " argument" : " arguments") +
         ", got " + got;
}

}  // namespace shell::detail
