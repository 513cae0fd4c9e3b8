// Reading the process environment, and building a child's environment.
//
// A child's environment is built in one way everywhere: the inherited
// environment first, then each caller's pairs in order, a later pair
// replacing the value of an earlier one of the same name in its place.
// Pure functions of their arguments (and of `environ` for `inherited_env`);
// callable from any thread that does not change the environment meanwhile.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

// An environment as (name, value) pairs, in order.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The value of environment variable `name` when it is set and is valid
// UTF-8 text; nothing otherwise (a value that is not text counts as unset).
std::optional<std::string> env_text(const char* name);

// A timing the environment may set, as whole seconds: the value of `name`
// when it is a number of seconds from 1 to 2^32-1, digits only; nothing
// otherwise (unset, empty, zero, signed, out of range or not a number), for
// the caller's default.
std::optional<std::chrono::seconds> env_seconds(const char* name);

// The core's own environment as pairs, merged by `merge_env` in the order of
// `environ`; an entry without "=" or with an empty name is left out.
EnvPairs inherited_env();

// Applies `later` to `env` in order: each pair replaces the value of the pair
// of the same name already there, in place, or is appended. The later of two
// pairs of one name wins.
void merge_env(EnvPairs& env, const EnvPairs& later);

// The value of the first pair named `name`; nothing when none is.
std::optional<std::string> env_value(const EnvPairs& env, std::string_view name);

// The "name=value" lines of `env`, as exec takes them.
std::vector<std::string> env_lines(const EnvPairs& env);

}  // namespace kelvo
