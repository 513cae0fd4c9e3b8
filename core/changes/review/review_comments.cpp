/*
 * Renders the same review comments twice: flattened into one line for the agent, and as JSON that
 * keeps the text unchanged.
 */
#include "core/changes/review/review_comments.h"

namespace kelvo::changes {

std::string review_instruction(const std::vector<types::ReviewComment>& comments) {
  std::string out = "Please address these review comments on your changes:";
  for (const auto& c : comments) {
    out += " [";
    out += c.path;
    if (c.line) {
      out += ':';
      out += std::to_string(*c.line);
    }
    out += "] ";
    // Characters are replaced one for one, so "\r\n" becomes two spaces.
    for (char ch : c.text) out += (ch == '\n' || ch == '\r') ? ' ' : ch;
  }
  return out;
}

boost::json::value review_event_payload(const std::vector<types::ReviewComment>& comments) {
  boost::json::array items;
  for (const auto& c : comments) {
    boost::json::object item;
    item["line"] = c.line ? boost::json::value(*c.line) : boost::json::value(nullptr);
    item["path"] = c.path;
    item["text"] = c.text;
    items.emplace_back(std::move(item));
  }
  return items;
}

}  // namespace kelvo::changes
