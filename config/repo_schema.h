// The JSON Schema (draft 2020-12) of `kelvo.toml`, built from the model's
// record declarations: every record under `$defs` and referred to by `$ref`,
// every record closed to undeclared keys, optional values typed as
// [type, "null"], and each key's description and published default. Every
// object in the document has its keys in ascending byte order.
#pragma once

#include <boost/json/value.hpp>

namespace kelvo::config {

boost::json::value repo_schema();

}  // namespace kelvo::config
