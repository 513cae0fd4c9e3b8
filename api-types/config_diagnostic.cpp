/*
 * Supplies the schema details of a config problem's record and writes a list of such problems
 * under a key.
 */
#include "api-types/config_diagnostic.h"

#include "json/codec.h"

namespace kelvo::types {

// `severity` is a plain string in the struct, so its permitted words come from the enumerator
// names of `DiagnosticSeverity`.
json::RecordSpec record_spec(const ConfigDiagnostic*) {
  // Line and column are counts: no format, only the minimum.
  return {.name = "ConfigDiagnostic",
          .fields = {
              {.member = "severity",
               .description = "`error | warning`",
               .values = json::enum_names<DiagnosticSeverity>},
              {.member = "line", .format = ""},
              {.member = "column", .format = ""},
          }};
}

void serialize_diagnostics(json::Writer& w, std::string_view key, const std::vector<ConfigDiagnostic>& list) {
  w.key(key);
  json::Codec<std::vector<ConfigDiagnostic>>::write(w, list);
}

}  // namespace kelvo::types
