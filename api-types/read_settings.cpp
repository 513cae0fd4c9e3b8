/*
 * Reads settings text in one pass, turning away anything but an object by its first character,
 * before any field is filled.
 */
#include "api-types/read_settings.h"

namespace kelvo::types {

json::ReadResult<Settings> read_settings(std::string_view text) {
  json::Reader r(text);
  Settings out;
  const bool read = r.peek() == '{' ? json::Codec<Settings>::read(r, out)
                                    : r.invalid_type(json::record_meta<Settings>().expected);
  // `finish` runs only after a successful read, so an earlier error is the one returned; a partly
  // filled `out` is dropped.
  if (!read || !r.finish()) return r.take_error();
  return out;
}

}  // namespace kelvo::types
