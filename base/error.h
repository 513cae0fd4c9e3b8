// An error with a chain of context messages.
//
// Operations fail with an `Error`: the innermost cause first, each caller
// adding what it was doing with `context`. Rendered, the chain reads from the
// outermost context to the cause, joined by ": ", e.g.
//   "cannot create session: git worktree add failed: fatal: ..."
//
// The marker kinds survive any amount of added context so that the HTTP layer
// can map them: `NotFound` (404), `Conflict` (409) and `Internal` (500: the
// core's own failure, such as its database failing, logged and never blamed
// on the caller).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

enum class ErrorKind {
  Other,
  NotFound,  // message "{kind} not found", e.g. "session not found"
  Conflict,  // message is shown as is
  Internal,  // the core's own failure (storage); the caller did nothing wrong
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // "{entity} not found", marked NotFound.
  static Error not_found(std::string_view entity);
  // `message` as is, marked Conflict.
  static Error conflict(std::string message);
  // `message` as is, marked Internal.
  static Error internal(std::string message);

  // Adds an outer context message. The kind is kept.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  ErrorKind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == ErrorKind::NotFound; }
  bool is_conflict() const { return kind_ == ErrorKind::Conflict; }
  bool is_internal() const { return kind_ == ErrorKind::Internal; }

  // The innermost message (the cause) alone.
  const std::string& cause() const { return chain_.front(); }
  // The outermost message alone.
  const std::string& top() const { return chain_.back(); }
  // Every message, outermost first, joined by ": ".
  std::string message() const;
  // Every message, innermost (the cause) first.
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;  // innermost first, never empty
  ErrorKind kind_;
};

}  // namespace kelvo
