/*
 * Builds errors of each kind and grows and renders their context chain, which is stored cause
 * first.
 */
#include "base/error.h"

namespace kelvo {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  // This first entry keeps the chain from being empty, which cause() and top() rely on.
  chain_.push_back(std::move(message));
}

Error Error::not_found(std::string_view entity) {
  std::string message(entity);
  message += " not found";
  return Error(std::move(message), ErrorKind::NotFound);
}

Error Error::invalid(std::string message) { return Error(std::move(message), ErrorKind::Invalid); }

Error Error::conflict(std::string message) { return Error(std::move(message), ErrorKind::Conflict); }

Error Error::unavailable(std::string message) { return Error(std::move(message), ErrorKind::Unavailable); }

Error Error::internal(std::string message) { return Error(std::move(message), ErrorKind::Internal); }

Error& Error::context(std::string message) & {
  chain_.push_back(std::move(message));
  return *this;
}

// Returns a reference to the same temporary, not a new Error, so use or move it within the same
// expression.
Error&& Error::context(std::string message) && {
  chain_.push_back(std::move(message));
  return std::move(*this);
}

std::string Error::message() const {
  std::string out;
  // Walks backwards, so a chain of "fatal" then "add failed" renders as "add failed: fatal".
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace kelvo
