// Reading loosely shaped JSON that other programs write (hook payloads, gh
// output, transcripts, tool arguments): a member of the wanted type or
// nothing, never an exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace kelvo::json {

// The string under `key`; null when `obj` is null, the key is absent or its
// value is not a string.
const boost::json::string* text_member(const boost::json::object* obj, std::string_view key);

// That string as text, else `fallback`.
std::string text_or(const boost::json::object* obj, std::string_view key, std::string_view fallback);

// The text of member `key` at the top level of the object that `text`
// holds, found without building the document and at any depth (strings
// repaired as `kForeignText` reads them). Only what comes before the
// member has to be well-formed: a text cut short or spoiled after it still
// gives it, so a line too deep or too long to read can still be told by
// its first members. Nothing when the text is not an object, the member is
// not reached or is not text.
std::optional<std::string> top_level_text(std::string_view text, std::string_view key);

}  // namespace kelvo::json
