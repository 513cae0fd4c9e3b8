/*
 * Judges a received reply against the parsed API document by walking its JSON directly.
 * undeclared() gets the matching entry from operation(), then narrows it by status, declared
 * content and media type; the first step that fails becomes the message. The lookups only read the
 * parsed value, so the single instance behind printed() can serve several threads.
 */
#include "e2e/support/api_document.h"

#include <boost/json/parse.hpp>

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "e2e/support/run.h"

namespace kelvo::e2e {

namespace {

// Returns views into `path`, so the string behind it must outlive them. An empty path gives no
// segments, but a trailing slash gives an empty last one: "/runs/" becomes "runs" and "".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    const auto end = std::min(path.find('/'), path.size());
    out.push_back(path.substr(0, end));
    path.remove_prefix(end);
  }
  return out;
}

bool is_parameter(std::string_view segment) { return segment.starts_with('{') && segment.ends_with('}'); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "application/json; charset=utf-8" -> "application/json".
std::string essence(std::string_view media_type) {
  media_type = media_type.substr(0, std::min(media_type.find(';'), media_type.size()));
  while (!media_type.empty() && media_type.back() == ' ') media_type.remove_suffix(1);
  return lower(media_type);
}

}  // namespace

// text_ is declared before json_ and is therefore filled when the parse reads it; swapping the
// members would break this. Text that is not JSON throws.
ApiDocument::ApiDocument(std::string text) : text_(std::move(text)), json_(boost::json::parse(text_)) {}

const ApiDocument& ApiDocument::printed() {
  // If the run throws, the static stays uninitialised and the next call tries again.
  static const ApiDocument doc = [] {
    const auto printed = run({KELVO_CORE_BIN, "openapi"}, std::filesystem::temp_directory_path());
    if (printed.exit_code != 0) throw std::runtime_error("kelvo-core openapi failed: " + printed.out);
    return ApiDocument(printed.out);
  }();
  return doc;
}

const boost::json::object* ApiDocument::operation(std::string_view method, std::string_view target) const {
  const std::string slot = lower(method);
  const auto path = segments(target.substr(0, std::min(target.find('?'), target.size())));
  const boost::json::object* best = nullptr;
  std::vector<bool> best_fixed;
  for (const auto& [templ, item] : json_.at("paths").as_object()) {
    const auto* op = item.as_object().if_contains(slot);
    if (op == nullptr) continue;
    const auto parts = segments(templ);
    if (parts.size() != path.size()) continue;
    std::vector<bool> fixed;
    bool match = true;
    for (std::size_t i = 0; i < parts.size() && match; ++i) {
      fixed.push_back(!is_parameter(parts[i]));
      match = fixed.back() ? parts[i] == path[i] : !path[i].empty();
    }
    if (!match) continue;
    // vector<bool> compares lexicographically, so the leftmost differing segment decides: for
    // /runs/active, a template /runs/active gives {true, true} and beats /runs/{id} with {true,
    // false}. On a tie the earlier template stays.
    if (best == nullptr || fixed > best_fixed) {
      best = &op->as_object();
      best_fixed = std::move(fixed);
    }
  }
  return best;
}

std::optional<std::string> ApiDocument::undeclared(std::string_view method, std::string_view target,
                                                   const Reply& reply) const {
  const boost::json::object* op = operation(method, target);
  if (op == nullptr || reply.status == 0) return std::nullopt;
  const std::string what = std::string(method) + " " + std::string(target) + " (" +
                           std::string(op->at("operationId").as_string()) + ") answered " +
                           std::to_string(reply.status);
  // Only the exact status counts: 404 needs a "404" key, not a range or default entry.
  const auto* response = op->at("responses").as_object().if_contains(std::to_string(reply.status));
  if (response == nullptr) return what + ", a status the API document does not declare: " + reply.body;
  const auto* content = response->as_object().if_contains("content");
  const auto type = reply.header("content-type");
  if (content == nullptr) {
    if (reply.body.empty()) return std::nullopt;
    return what + " with a body the API document does not declare: " + reply.body;
  }
  if (content->as_object().contains("*/*")) return std::nullopt;
  // Only the reply's side is normalised, so the document's keys must be lower case and without
  // parameters to match.
  if (type && content->as_object().contains(essence(*type))) return std::nullopt;
  return what + " as " + type.value_or("no media type") + ", which the API document does not declare for it";
}

}  // namespace kelvo::e2e
