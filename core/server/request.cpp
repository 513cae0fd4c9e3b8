/*
 * Splits a request target into authority, path and query, and hands out the body once. The path,
 * query and param results are views into the request's own strings, so they last only until target
 * or params change. read_body passes body_limit to the source, which has to enforce it.
 */
#include "core/server/request.h"

namespace kelvo::server {
namespace {

class FixedBody final : public BodySource {
 public:
  explicit FixedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<BodyResult> read(std::size_t limit) override {
    // A body of exactly `limit` bytes still passes.
    if (bytes_.size() > limit) co_return BodyError{BodyError::Kind::TooLarge, {}};
    co_return std::move(bytes_);
  }

 private:
  std::string bytes_;
};

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s.front())) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<BodySource> fixed_body(std::string bytes) {
  return std::make_shared<FixedBody>(std::move(bytes));
}

Request::Request(Method m, std::string t, Headers h) : method(m), headers(std::move(h)) {
  set_target(std::move(t));
}

void Request::set_target(std::string t) {
  // Clears what an earlier absolute-form target may have left behind.
  authority.reset();
  std::string_view view = t;
  auto sep = view.find("://");
  if (view.empty() || view.front() == '/' || sep == std::string_view::npos || !is_scheme(view.substr(0, sep))) {
    target = std::move(t);
    return;
  }
  auto rest = view.substr(sep + 3);
  auto end = rest.find_first_of("/?");
  auto tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // For "HTTP" followed by "://host?x=1" the authority is "host", as the scheme's case is ignored,
  // and the target becomes "/?x=1". Another scheme sets an empty authority rather than none.
  authority = ascii_iequals(view.substr(0, sep), "http") ? std::string(rest.substr(0, end)) : std::string();
  target = (tail.empty() || tail.front() != '/') ? "/" + std::string(tail) : std::string(tail);
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

boost::asio::awaitable<BodyResult> Request::read_body() {
  if (body_consumed_) {
    co_return BodyError{BodyError::Kind::Failed, "the body was already read"};
  }
  // Set before the read starts, so a read that fails or is still suspended also counts as the one
  // allowed.
  body_consumed_ = true;
  if (!body_) co_return std::string();
  auto source = std::move(body_);
  co_return co_await source->read(body_limit);
}

}  // namespace kelvo::server
