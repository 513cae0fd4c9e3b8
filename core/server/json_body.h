// Reading a JSON request body into a declared record (json/record.h):
// 415 unless the Content-Type names JSON, 413 over the body limit, 400 for
// text that is not well-formed JSON, 422 for JSON that does not fit.
#pragma once

#include <optional>

#include "core/server/extract.h"
#include "json/codec.h"

namespace kelvo::server {

template <class T>
boost::asio::awaitable<Extract<T>> json_body(Request& req) {
  auto text = co_await json_body_text(req);
  if (!text) co_return std::move(text).rejection();
  auto parsed = json::read<T>(*text);
  if (!parsed) {
    const auto& e = parsed.error();
    co_return e.syntax ? json_syntax_rejection(e.reason()) : json_data_rejection(e.reason());
  }
  co_return std::move(*parsed);
}

// A body that may be left out: without a Content-Type header there is none
// (its bytes, if any, are not read); with one it is read like `json_body`.
template <class T>
boost::asio::awaitable<Extract<std::optional<T>>> optional_json_body(Request& req) {
  if (!has_content_type(req)) co_return std::optional<T>();
  auto body = co_await json_body<T>(req);
  if (!body) co_return std::move(body).rejection();
  co_return std::optional<T>(std::move(*body));
}

}  // namespace kelvo::server
