// The log filter: comma-separated directives, each a bare level or
// "target-prefix=level". The most specific (longest) matching prefix decides;
// a bare level applies to every target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"

namespace kelvo::log {

std::optional<Level> parse_level(std::string_view text);

class Filter {
 public:
  // Strict: nothing when any directive is malformed.
  static std::optional<Filter> parse(std::string_view text);
  // The default filter (kDefaultFilter).
  static Filter default_filter();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

}  // namespace kelvo::log
