// The core's structured process log: events with a level, a target (the
// module that emits them), a message and named fields, written to standard
// error once `init_tracing` has installed the sink.
//
//   log::info(log::kCore, "kelvo-core started",
//             {{"port", port}, {"data_dir", dir.string()}, {"host_id", id}});
//
// Before `init_tracing` (and in every subcommand but `serve`) events go
// nowhere, except into an active `log::Capture` (tests).
//
// Field values are borrowed for the duration of the call only: build fields
// in the call expression, never keep a `Field` around.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kelvo {
class Error;
}

namespace kelvo::log {

enum class Level { trace, debug, info, warn, error };

// The target of the core's own start-up and shutdown events.
inline constexpr std::string_view kCore = "kelvo_core";
// The target of the HTTP server's per-request events; the default filter
// keeps it at warn so that ordinary requests are not logged.
inline constexpr std::string_view kHttpRequest = "kelvo_core::http::request";
// The environment variable holding the filter, e.g. "debug" or
// "info,kelvo_core::git=debug".
inline constexpr const char* kFilterVariable = "KELVO_LOG";
// The filter used when the variable is unset or does not parse.
inline constexpr std::string_view kDefaultFilter = "info,kelvo_core::http::request=warn";

// A field value: text, integer, floating point or boolean. Text is borrowed.
class Value {
 public:
  using Storage = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  Value(std::string_view s) : v_(s) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  Value(const char* s) : v_(std::string_view(s)) {}
  Value(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Value(I i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(double d) : v_(d) {}

  const Storage& storage() const { return v_; }
  // Text as written in a text log line (without quoting).
  std::string to_string() const;

 private:
  Storage v_;
};

struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

// Whether an event of `level` and `target` would be written anywhere.
bool enabled(Level level, std::string_view target);

// Emits one event. Never fails.
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::error, target, message, fields);
}

// Installs the process-wide sink on standard error: text lines (coloured
// when standard error is a terminal and NO_COLOR is not set to a non-empty
// value) or, with `json`, one JSON object per line. The filter comes from
// KELVO_LOG, else the default. A second call leaves the first sink in place.
void init_tracing(bool json);

// The long form of an error for a log field: the outermost message, then
// every cause on a line of its own, innermost last.
std::string long_form(const Error& error);

}  // namespace kelvo::log
