/*
 * Carries an event from the caller to standard error and to the captures alive at that moment.
 * Captures are served first and ignore the filter; the sink then filters, formats the event as one
 * text or JSON line and hands it to spdlog. The sink is a pointer published once, so writers read
 * it without a lock, while the list of captures has a mutex and a counter that lets emit skip it
 * when there are none.
 */
#include "core/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/error.h"
#include "base/quoted.h"
#include "core/log/capture.h"
#include "core/log/filter.h"
#include "core/time/rfc3339.h"

namespace kelvo::log {

namespace {

struct Sink {
  Filter filter;
  bool json = false;
  bool color = false;
  std::shared_ptr<spdlog::logger> logger;
};

// Null until init_tracing publishes a fully built Sink. It is never replaced or freed after that,
// so a loaded pointer stays valid without a lock.
std::atomic<Sink*> g_sink{nullptr};

std::mutex g_capture_mutex;
// Weak, so the list does not keep a buffer alive after its Capture is gone.
std::vector<std::weak_ptr<Capture::Buffer>> g_captures;  // guarded by g_capture_mutex
std::atomic<int> g_capture_count{0};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  // Reached only by a value outside the enum.
  return "INFO";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

std::string timestamp() { return format_rfc3339_us(std::chrono::system_clock::now()); }

// Text values are written bare unless quoting is needed to read the line back.
std::string text_value(const Value& v) {
  std::string s = v.to_string();
  if (!std::holds_alternative<std::string_view>(v.storage())) return s;
  // Empty text is quoted too, so that "name=" is not left dangling. The cast keeps bytes of 0x80
  // and above, as in UTF-8 text, from comparing as negative where char is signed; they stay bare.
  bool plain = !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  return plain ? s : quoted_text(s);
}

boost::json::value json_value(const Value& v) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string_view>) {
          return boost::json::string(x);
        } else {
          // Numbers and booleans keep their JSON type: port 4747 is written as 4747, not "4747".
          return boost::json::value(x);
        }
      },
      v.storage());
}

std::string format_text(const Sink& sink, Level level, std::string_view target,
                        std::string_view message, Fields fields) {
  std::string line = timestamp();
  line += ' ';
  auto name = level_name(level);
  // Right-aligns the name to five columns: "INFO" gets one space, "ERROR" none. A name longer than
  // five would wrap the unsigned subtraction round to a huge count.
  std::string padded = std::string(5 - name.size(), ' ') + std::string(name);
  if (sink.color) {
    line += level_color(level);
    line += padded;
    line += "\x1b[0m";
  } else {
    line += padded;
  }
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += text_value(f.value);
  }
  return line;
}

std::string format_json(Level level, std::string_view target, std::string_view message,
                        Fields fields) {
  boost::json::object obj;
  obj["timestamp"] = timestamp();
  obj["level"] = level_name(level);
  boost::json::object f;
  f["message"] = message;
  // Shares one object with the message, so a field named "message" replaces it, and of two fields
  // with the same name the last one stays. The text form writes both.
  for (const auto& field : fields) f[field.name] = json_value(field.value);
  obj["fields"] = std::move(f);
  obj["target"] = target;
  return boost::json::serialize(obj);
}

void capture(Level level, std::string_view target, std::string_view message, Fields fields);

}  // namespace

// Shared by a Capture and the threads that emit into it. Where both locks are needed,
// g_capture_mutex is taken before this one.
struct Capture::Buffer {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

void capture(Level level, std::string_view target, std::string_view message, Fields fields) {
  // Copied into owned strings because the event's text is borrowed for the call only, while a
  // record outlives it. This is done before the lock, to hold it briefly.
  Record r{level, std::string(target), std::string(message), {}};
  for (const auto& f : fields) r.fields.emplace_back(std::string(f.name), f.value.to_string());
  std::lock_guard lock(g_capture_mutex);
  for (auto& weak : g_captures) {
    if (auto buffer = weak.lock()) {
      std::lock_guard block(buffer->mutex);
      buffer->records.push_back(r);
    }
  }
}

}  // namespace

std::string Value::to_string() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string_view>) {
          return std::string(x);
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v_);
}

bool enabled(Level level, std::string_view target) {
  // A live capture wants every event, even one the sink would drop. Relaxed order is enough, since
  // the count only hints at whether to look; the list itself is read under its mutex.
  if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink && sink->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (g_capture_count.load(std::memory_order_relaxed) > 0) capture(level, target, message, fields);
  Sink* sink = g_sink.load(std::memory_order_acquire);
  // The filter is asked here as well because enabled() may not have been called first, and answers
  // true for everything while a capture is alive.
  if (!sink || !sink->filter.enabled(level, target)) return;
  try {
    std::string line = sink->json ? format_json(level, target, message, fields)
                                  : format_text(*sink, level, target, message, fields);
    // spdlog serialises concurrent writers; the line is already complete.
    sink->logger->log(spdlog::level::info, line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void init_tracing(bool json) {
  // Spares a later call the set-up; two first calls racing past this point are settled by the
  // exchange at the end.
  if (g_sink.load(std::memory_order_acquire)) return;
  auto sink = std::make_unique<Sink>();
  const char* env = std::getenv(kFilterVariable);
  std::optional<Filter> parsed;
  // One bad directive drops the whole value: "info,kelvo_core=loud" gives the default filter, not
  // "info".
  if (env) parsed = Filter::parse(env);
  sink->filter = parsed ? std::move(*parsed) : Filter::default_filter();
  // Colour is for a person at a terminal: redirected to a file or a pipe,
  // the escapes would only garble what is read later.
  const char* no_color = std::getenv("NO_COLOR");
  sink->color = !json && !(no_color && *no_color) && ::isatty(STDERR_FILENO) == 1;
  sink->json = json;
  // The plain stderr sink: colour, when wanted, is part of our own line.
  auto out = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // Only the message itself: a prefix from spdlog would repeat the timestamp and level, and break
  // the JSON lines.
  out->set_pattern("%v");
  sink->logger = std::make_shared<spdlog::logger>("kelvo", std::move(out));
  sink->logger->set_level(spdlog::level::trace);
  Sink* expected = nullptr;
  // Release order makes the finished Sink visible to threads that load the pointer with acquire.
  // The loser of a race keeps ownership, and its Sink is freed on return.
  if (g_sink.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) {
    sink.release();  // lives for the rest of the process
  }
}

std::string long_form(const Error& error) {
  const auto& chain = error.chain();
  std::string out;
  // The chain is stored innermost first, so it is walked backwards.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

std::optional<std::string> Record::field(std::string_view name) const {
  // With duplicate names, the first field is returned.
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Capture::Capture() : buffer_(std::make_shared<Buffer>()) {
  std::lock_guard lock(g_capture_mutex);
  // From here on, events of every thread are recorded, not just those of the thread that made the
  // capture.
  g_captures.push_back(buffer_);
  g_capture_count.fetch_add(1);
}

Capture::~Capture() {
  std::lock_guard lock(g_capture_mutex);
  // The lock waits for an emit that is still writing to the captures. Afterwards this buffer is
  // off the list and receives nothing more.
  g_captures.erase(std::remove_if(g_captures.begin(), g_captures.end(),
                                  [&](const auto& w) { return w.expired() || w.lock() == buffer_; }),
                   g_captures.end());
  g_capture_count.fetch_sub(1);
}

std::vector<Record> Capture::records() const {
  // Returns a copy made under the lock, so other threads may go on logging while the caller reads
  // it.
  std::lock_guard lock(buffer_->mutex);
  return buffer_->records;
}

std::vector<Record> Capture::with_message(std::string_view message) const {
  std::vector<Record> out;
  // Moving out of the records is fine, as they belong to the temporary copy and not to the buffer.
  // The message must match exactly.
  for (auto& r : records()) {
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kelvo::log
