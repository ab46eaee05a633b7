// Errors as values. An Error is a message with an optional cause; wrapping with a prefix makes
// "prefix: cause" and, in the %w form, keeps the cause reachable so callers can ask whether a
// particular error (end of stream, queue full, an HTTP status) is somewhere in the chain.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message);

  // A plain error carrying a typed detail that As<T>() finds through any wrapping
  // (for example an HTTP status record).
  template <class T>
  static Error WithDetail(std::string message, T detail) {
    Error e(std::move(message));
    e.node_->detail = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  // "%w": "prefix: cause.message()", with the cause kept in the chain.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // "%v": "prefix: cause.message()", text only; the cause is not reachable.
  static Error WrapText(std::string_view prefix, const Error& cause);

  const std::string& message() const { return node_->message; }
  // The wrapped error, if this one was made with Wrap.
  std::optional<Error> cause() const;

  // True when this error or any error it wraps is `target` itself (the same original error
  // object or a copy of it, not merely one with the same text).
  bool Is(const Error& target) const;

  // The first detail of type T in the chain, or null.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->detail) {
        if (const T* p = std::any_cast<T>(n->detail.get())) return p;
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const std::any> detail;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  std::shared_ptr<Node> node_;
};

// "<nil>" for no error, else the message: the %v form of an optional error.
std::string errText(const std::optional<Error>& err);

}  // namespace base
