// Typed operations for the binding: the page calls an operation with a JSON array of arguments;
// typedOperation<P...>(name, fn) checks the count and converts each argument to the parameter
// type before calling fn, so a wrong call is rejected with a clear text and never reaches fn.
//
// Conversions: int64_t from a JSON integer, or from a number without a fraction inside the
// int64 range (a script's numbers are doubles); bool from true or false only; std::string from a
// string only. Nothing else converts (no null, no numbers as texts, no 0/1 as truth values).
// Error texts: "Connect: takes 1 argument, got 0", "Connect: argument 1: string is not int64".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "shell/shell.h"

namespace shell {

namespace detail {

base::Result<int64_t> argInt64(const base::Json& v);
base::Result<bool> argBool(const base::Json& v);
base::Result<std::string> argString(const base::Json& v);
std::string countError(const std::string& op, size_t want, const base::Json& args);

template <class T>
base::Result<T> convertArg(const std::string& op, size_t index, const base::Json& v) {
  base::Result<T> r = [&] {
    if constexpr (std::is_same_v<T, int64_t>) return argInt64(v);
    if constexpr (std::is_same_v<T, bool>) return argBool(v);
    if constexpr (std::is_same_v<T, std::string>) return argString(v);
  }();
  if (!r)
    return base::Error(op + ": argument " + std::to_string(index + 1) + ": " + r.error().message());
  return r;
}

template <class... P, class F, size_t... I>
base::Result<base::Json> callTyped(const std::string& op, const F& fn, const base::Json& args,
                                   std::index_sequence<I...>) {
  std::tuple<base::Result<P>...> converted{convertArg<P>(op, I, args[I])...};
  std::optional<base::Error> err;
  ((err || std::get<I>(converted).ok() || (err = std::get<I>(converted).error(), true)), ...);
  if (err) return *err;
  return fn(std::move(std::get<I>(converted)).value()...);
}

}  // namespace detail

// fn takes the converted parameters (P... among int64_t, bool, std::string) and gives the
// operation's JSON result or its error.
template <class... P, class F>
Binding typedOperation(std::string name, F fn) {
  static_assert(((std::is_same_v<P, int64_t> || std::is_same_v<P, bool> ||
                  std::is_same_v<P, std::string>)&&...),
                "parameters are int64_t, bool or std::string");
  Operation call = [name, fn = std::move(fn)](const base::Json& args) -> base::Result<base::Json> {
    if (!args.is_array() || args.size() != sizeof...(P)) {
      return base::Error(detail::countError(name, sizeof...(P), args));
    }
    return detail::callTyped<P...>(name, fn, args, std::index_sequence_for<P...>{});
  };
  return Binding{std::move(name), std::move(call)};
}

}  // namespace shell
