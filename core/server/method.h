// HTTP request methods as the router sees them.
#pragma once

#include <optional>
#include <string_view>

namespace kelvo::server {

// `Other` stands for any other (extension) method: no route takes it, but
// it still passes the layers and reaches the fallback.
enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Connect, Trace, Other };

// The method named by an exact, case-sensitive token ("GET", "POST", ...);
// nothing for any other token.
std::optional<Method> parse_method(std::string_view token);

// The token of a method, e.g. "GET" ("OTHER" for `Other`).
std::string_view method_name(Method m);

}  // namespace kelvo::server
