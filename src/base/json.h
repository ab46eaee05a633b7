// JSON on nlohmann::ordered_json (keys stay in the order written).
//
// Output: compact or indented, with '<', '>' and '&' escaped as \u003c, \u003e, \u0026 and the
// line and paragraph separators as \u2028 and \u2029, so answers are safe to embed in a page.
//
// Input, three tolerances:
//   - parseStrict: any syntax error is an error; an empty body is the error "EOF".
//   - parseLenient: a text that is not JSON yields nothing and is not reported.
//   - FieldReader: takes known keys into a record and ignores unknown ones. In Lenient mode a value
//     of the wrong type leaves that field as it was and the other fields are still taken; in Strict
//     mode the same happens, and the first mismatch is also reported.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace base {

using Json = nlohmann::ordered_json;

std::string dumpCompact(const Json& j);
std::string dumpIndented(const Json& j, int indent = 2);

Result<Json> parseStrict(std::string_view text);
std::optional<Json> parseLenient(std::string_view text);

// The JSON name of a value's type in messages: "string", "number", "bool", "array", "object".
std::string jsonTypeName(const Json& v);

class FieldReader {
 public:
  enum class Mode { Lenient, Strict };

  explicit FieldReader(const Json& obj, Mode mode = Mode::Lenient);

  // Takes obj[key] into `out` if the key is present and its value fits the type of `out`.
  // JSON null leaves scalars unchanged and empties lists and optionals.
  template <class T>
  FieldReader& field(std::string_view key, T& out) {
    const Json* v = find(key);
    if (v != nullptr && !take(*v, out)) mismatch(key, *v, typeName(static_cast<T*>(nullptr)));
    return *this;
  }

  // Hands obj[key] to a custom decoder; a false return counts as a type mismatch.
  template <class F>
  FieldReader& custom(std::string_view key, const char* typeName, F&& decode) {
    const Json* v = find(key);
    if (v != nullptr && !decode(*v)) mismatch(key, *v, typeName);
    return *this;
  }

  // The first mismatch in Strict mode (also when the top value is not an object).
  const std::optional<Error>& error() const { return err_; }

 private:
  const Json* find(std::string_view key) const;
  void mismatch(std::string_view key, const Json& v, const std::string& type);

  static bool take(const Json& v, bool& out) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  }
  static bool take(const Json& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
  static bool take(const Json& v, double& out) {
    if (v.is_null()) return true;
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  static bool take(const Json& v, I& out) {
    if (v.is_null()) return true;
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
      out = static_cast<I>(u);
      return true;
    }
    if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<I>::max()) return false;
      } else {
        if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) return false;
      }
      out = static_cast<I>(s);
      return true;
    }
    return false;
  }
  static bool take(const Json& v, Json& out) {
    out = v;
    return true;
  }
  template <class T>
  static bool take(const Json& v, std::vector<T>& out) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_array()) return false;
    std::vector<T> items(v.size());
    bool ok = true;
    for (size_t i = 0; i < v.size(); ++i) ok = take(v[i], items[i]) && ok;
    out = std::move(items);
    return ok;
  }
  template <class T>
  static bool take(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T value = out.value_or(T{});
    if (!take(v, value)) return false;
    out = std::move(value);
    return true;
  }

  static std::string typeName(bool*) { return "bool"; }
  static std::string typeName(std::string*) { return "string"; }
  static std::string typeName(double*) { return "float64"; }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  static std::string typeName(I*) {
    return (std::is_unsigned_v<I> ? "uint" : "int") + std::to_string(sizeof(I) * 8);
  }
  static std::string typeName(Json*) { return "any"; }
  template <class T>
  static std::string typeName(std::vector<T>*) {
    return "[]" + typeName(static_cast<T*>(nullptr));
  }
  template <class T>
  static std::string typeName(std::optional<T>*) {
    return typeName(static_cast<T*>(nullptr));
  }

  const Json& obj_;
  Mode mode_;
  std::optional<Error> err_;
};

}  // namespace base
