// A realistic kelvo.toml of exactly 200 lines for the benchmarks that read
// one: every section, comments, blank lines, 12 `[run]` services with URLs,
// `[env]`, `[setup]`, three agents and an 8-member team. It loads without
// diagnostics.
#pragma once

#include <string>

namespace kelvo::bench {

std::string sample_kelvo_toml();

}  // namespace kelvo::bench
