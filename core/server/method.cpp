/*
 * Translates between methods and their tokens through one shared table, so both directions agree.
 * `Other` has no row: parse_method answers nothing for an unknown token, and method_name falls
 * through to "OTHER", which does not parse back.
 */
#include "core/server/method.h"

#include <array>
#include <utility>

namespace kelvo::server {
namespace {

constexpr std::array<std::pair<Method, std::string_view>, 9> kMethods{{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Patch, "PATCH"},
    {Method::Delete, "DELETE"},
    {Method::Options, "OPTIONS"},
    {Method::Connect, "CONNECT"},
    {Method::Trace, "TRACE"},
}};

}  // namespace

std::optional<Method> parse_method(std::string_view token) {
  for (const auto& [m, name] : kMethods) {
    if (name == token) return m;
  }
  return std::nullopt;
}

std::string_view method_name(Method m) {
  for (const auto& [method, name] : kMethods) {
    if (method == m) return name;
  }
  return "OTHER";
}

}  // namespace kelvo::server
