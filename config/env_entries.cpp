/*
 * Filters a configuration's variables and expands the values of those that remain, keeping the
 * map's order.
 */
#include "config/env_entries.h"

#include "config/env_allowed.h"

namespace kelvo::config {
namespace {

bool representable(const std::string& name, const std::string& value) {
  // The explicit length 2 keeps the NUL in the searched set; a plain literal would end at `=`.
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         value.find('\0') == std::string::npos;
}

}  // namespace

EnvList env_entries(const TextMap& env, std::span<const EnvVar> vars) {
  EnvList out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) {
    if (!representable(name, value) || !env_allowed(name)) continue;
    out.emplace_back(name, expand_vars(value, vars));
  }
  return out;
}

}  // namespace kelvo::config
