/*
 * Cuts the reply to one bracketed slice and parses that with `read`; the two public functions
 * differ only in the bracket pair.
 */
#include "json/extract.h"

#include "json/codec.h"

namespace kelvo::json {

namespace {

std::optional<boost::json::value> extract_between(std::string_view reply, char open, char close) {
  const std::size_t first = reply.find(open);
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t last = reply.rfind(close);
  // In "] [" the closing bracket comes first, and the length below would wrap around.
  if (last == std::string_view::npos || last < first) return std::nullopt;
  auto value = read<boost::json::value>(reply.substr(first, last - first + 1));
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<boost::json::value> extract_array(std::string_view reply) {
  return extract_between(reply, '[', ']');
}

std::optional<boost::json::value> extract_object(std::string_view reply) {
  return extract_between(reply, '{', '}');
}

}  // namespace kelvo::json
