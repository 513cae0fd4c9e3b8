/*
 * Adds and removes single lines in a teammate's notes. The two text functions only compute a new
 * string; edit_knowledge reads the stored text, passes it to a callback and writes the answer
 * back, holding the database connection throughout. An empty optional from the callback, such as
 * without_note_line gives when nothing matches, leaves the row untouched.
 */
#include "core/board/notes.h"

#include <vector>

#include "base/unicode.h"

namespace kelvo::board {

std::optional<std::string> without_note_line(std::string_view knowledge, std::string_view note) {
  if (knowledge.empty()) return std::nullopt;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < knowledge.size()) {
    auto lf = knowledge.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(knowledge.substr(start));
      break;
    }
    auto line = knowledge.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }

  const std::string wanted = "- " + std::string(note);
  // Searched from the end, so of two equal notes the later one goes. The test comes before the
  // decrement, which keeps the unsigned index from wrapping.
  for (auto i = lines.size(); i-- > 0;) {
    if (trim_white_space(lines[i]) != wanted) continue;
    std::string out;
    bool first = true;
    for (std::size_t j = 0; j < lines.size(); ++j) {
      if (j == i) continue;
      // A flag and not out.empty() decides, so a blank first line keeps its line feed.
      if (!first) out += '\n';
      out += lines[j];
      first = false;
    }
    return out;
  }
  return std::nullopt;
}

std::string with_note_line(std::string_view knowledge, std::string_view note, std::size_t max_bytes) {
  std::string out(trim_white_space(knowledge));
  if (!out.empty()) out += '\n';
  out += "- ";
  out += note;
  std::size_t start = 0;
  // Only start moves, and the text is cut once at the end. With a limit of 10, "- a", "- b" and "-
  // cdef" take 14 bytes; dropping the first line and its line feed leaves exactly 10.
  while (out.size() - start > max_bytes) {
    auto lf = out.find('\n', start);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out.substr(start);
}

Result<bool> edit_knowledge(const db::Db& db, std::string_view teammate_id,
                            const std::function<std::optional<std::string>(std::string_view)>& edit) {
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  auto knowledge = conn->query_row("SELECT knowledge FROM teammate WHERE id = ?1", {db::Value(teammate_id)},
                                   [](const db::Row& r) { return r.text(0); });
  if (!knowledge) return std::move(knowledge).error();
  if (!*knowledge) return false;
  auto edited = edit(**knowledge);
  if (!edited) return false;
  auto written = conn->execute("UPDATE teammate SET knowledge = ?1 WHERE id = ?2",
                               {db::Value(std::move(*edited)), db::Value(teammate_id)});
  if (!written) return std::move(written).error();
  return true;
}

}  // namespace kelvo::board
