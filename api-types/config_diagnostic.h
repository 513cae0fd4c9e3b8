// One problem found in a project's `kelvo.toml`, as clients see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace kelvo::json {
class Writer;
}

namespace kelvo::types {

// How much a problem of kelvo.toml matters.
enum class DiagnosticSeverity { error, warning };
BOOST_DESCRIBE_ENUM(DiagnosticSeverity, error, warning)

struct ConfigDiagnostic {
  std::string severity;  // "error" or "warning"
  std::string message;
  std::optional<std::uint64_t> line;    // 1-based; absent without a position
  std::optional<std::uint64_t> column;  // 1-based, in characters
};
BOOST_DESCRIBE_STRUCT(ConfigDiagnostic, (), (severity, message, line, column))
json::RecordSpec record_spec(const ConfigDiagnostic*);

// Writes `key` and the diagnostics as a JSON array (`[]` when empty) into
// the open object of `w`.
void serialize_diagnostics(json::Writer& w, std::string_view key, const std::vector<ConfigDiagnostic>& list);

}  // namespace kelvo::types
