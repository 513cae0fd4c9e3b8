// The API document as `kelvo-core openapi` prints it, and what it declares
// of each answer: the suite holds every answer of the core to it, so that a
// status or media type the core gives and the document leaves out fails the
// test that met it.
//
// A request names a documented operation when its method is one of the
// path's slots and its path (without the query) matches the path template
// segment by segment, a `{name}` taking any one non-empty segment; of two
// templates that match, the one with a fixed segment where the other has a
// parameter wins, as in the core's router. Requests that name none (other
// methods, the WebSockets, pages outside /api/v1) are not judged.
//
// Thread: any; the document is read once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "e2e/support/client.h"

namespace kelvo::e2e {

class ApiDocument {
 public:
  explicit ApiDocument(std::string text);

  // The document the built program prints, read once.
  static const ApiDocument& printed();

  const std::string& text() const { return text_; }
  const boost::json::value& json() const { return json_; }

  // The operation `method` (upper case, as sent) on `target` names, or null.
  const boost::json::object* operation(std::string_view method, std::string_view target) const;

  // Why `reply` is not an answer the document allows for the request: its
  // status is not among the operation's responses, or its media type is not
  // among that response's, or it has a body where the response has none.
  // Nothing when it is allowed or the request names no operation.
  std::optional<std::string> undeclared(std::string_view method, std::string_view target, const Reply& reply) const;

 private:
  std::string text_;
  boost::json::value json_;
};

}  // namespace kelvo::e2e
