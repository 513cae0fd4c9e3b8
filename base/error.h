// An error with a chain of context messages.
//
// Operations fail with an `Error`: the innermost cause first, each caller
// adding what it was doing with `context`. Rendered, the chain reads from the
// outermost context to the cause, joined by ": ", e.g.
//   "cannot create session: git worktree add failed: fatal: ..."
//
// The kind says whose failure it is and survives any amount of added context,
// so that the HTTP layer can map it: `Invalid` (400: the caller's mistake, or
// a refusal of the user's own repository, configuration or tools that the
// caller is shown), `NotFound` (404), `Conflict` (409), `Unavailable` (503:
// the core cannot serve this now, e.g. it is shutting down) and `Internal`
// (500: the core's own failure, such as its database, its own files or a
// process it cannot start; logged and never blamed on the caller).
// `Internal` is the default: an error is the core's until its maker says the
// caller caused it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

enum class ErrorKind {
  Invalid,      // the caller's mistake; message is shown as is
  NotFound,     // message "{kind} not found", e.g. "session not found"
  Conflict,     // message is shown as is
  Unavailable,  // the core cannot serve this now; message is shown as is
  Internal,     // the core's own failure; the caller did nothing wrong
};

// What a failure of the core's own storage came from, when that is known;
// it survives added context, like the kind, so that the HTTP layer can name
// the cause (a full disk: 507; the database held by another program: 503)
// instead of answering an unknown failure.
enum class Fault {
  none,
  disk_full,  // no space left on the disk written to
  locked,     // the database is locked by another program
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Internal);

  // "{entity} not found", marked NotFound.
  static Error not_found(std::string_view entity);
  // `message` as is, marked Invalid.
  static Error invalid(std::string message);
  // `message` as is, marked Conflict.
  static Error conflict(std::string message);
  // `message` as is, marked Unavailable.
  static Error unavailable(std::string message);
  // `message` as is, marked Internal.
  static Error internal(std::string message);

  // Adds an outer context message. The kind is kept.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  // Marks what the failure came from. The kind is kept.
  Error& because(Fault fault) & {
    fault_ = fault;
    return *this;
  }
  Error&& because(Fault fault) && {
    fault_ = fault;
    return std::move(*this);
  }
  Fault fault() const { return fault_; }

  ErrorKind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == ErrorKind::NotFound; }
  bool is_conflict() const { return kind_ == ErrorKind::Conflict; }
  bool is_invalid() const { return kind_ == ErrorKind::Invalid; }
  bool is_unavailable() const { return kind_ == ErrorKind::Unavailable; }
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
  Fault fault_ = Fault::none;
};

}  // namespace kelvo
