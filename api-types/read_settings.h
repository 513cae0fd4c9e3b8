// Reading the user settings from JSON text: a `PUT /api/v1/settings` body or
// the data folder's settings.json.
//
// Only a JSON object is a settings record. The record reader would also take
// an array of the values in field order, which no client sends: read so, a
// stray `["x"]` would set the default agent and reset every other setting.
// Here it is a type error, "invalid type: sequence, expected struct
// Settings", like any other value that is not an object. Everything else is
// `json::read<Settings>` (missing keys take their defaults).
#pragma once

#include <string_view>

#include "api-types/settings.h"
#include "json/codec.h"

namespace kelvo::types {

json::ReadResult<Settings> read_settings(std::string_view text);

}  // namespace kelvo::types
