#include "base/error.h"

namespace base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::string(prefix) + ": " + cause.message();
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::WrapText(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + ": " + cause.message());
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(std::const_pointer_cast<Node>(node_->cause));
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::string errText(const std::optional<Error>& err) { return err ? err->message() : "<nil>"; }

}  // namespace base
