/*
 * Turns NUL-separated git output into maps, records and path lists. Both diff parsers pull pieces
 * from one forward-only cursor, so each record must consume exactly its own fields or later ones
 * shift. Conflict marking then works on a finished file list.
 */
#include "core/git/diff_parsers.h"

#include <algorithm>
#include <iterator>

namespace kelvo::git {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value below 2^32 before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

// Walks NUL-terminated pieces of `text` without copying them.
class Pieces {
 public:
  // Holds only a view: the text must outlive this object and the pieces it gives.
  explicit Pieces(std::string_view text) : text_(text) {}
  // Strictly greater, so text ending in NUL yields one last empty piece: "a\0" gives "a", then "",
  // and only then is done. Callers must tolerate that piece.
  bool done() const { return pos_ > text_.size(); }
  // The next piece; after the last one, done() is true.
  std::string_view next() {
    std::size_t end = text_.find('\0', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view piece = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return piece;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

NumstatMap parse_numstat_z(std::string_view output) {
  NumstatMap map;
  Pieces pieces(output);
  while (!pieces.done()) {
    std::string_view piece = pieces.next();
    std::size_t tab1 = piece.find('\t');
    // Also skips the empty piece after the closing NUL.
    if (tab1 == std::string_view::npos) continue;
    std::size_t tab2 = piece.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    std::string_view adds = piece.substr(0, tab1);
    std::string_view dels = piece.substr(tab1 + 1, tab2 - tab1 - 1);
    std::string_view path = piece.substr(tab2 + 1);
    std::string key;
    // A rename arrives as three pieces, "3\t1\t", "old", "new"; both paths must be consumed here,
    // or they would be read as records.
    if (path.empty()) {
      // A rename or copy: the old path (dropped), then the new path.
      if (!pieces.done()) pieces.next();
      if (!pieces.done()) key = std::string(pieces.next());
    } else {
      key = std::string(path);
    }
    // For "-" parse_u32 gives no value, so a binary file has absent counts rather than zeros.
    map.insert_or_assign(std::move(key), NumstatEntry{parse_u32(adds), parse_u32(dels), adds == "-"});
  }
  return map;
}

std::vector<ChangedFile> parse_name_status_z(std::string_view output) {
  std::vector<ChangedFile> files;
  Pieces pieces(output);
  // Empty pieces are dropped; the rest reads as one stream.
  auto next_field = [&pieces]() -> std::string_view {
    while (!pieces.done()) {
      std::string_view piece = pieces.next();
      if (!piece.empty()) return piece;
    }
    return {};
  };
  while (true) {
    std::string_view status = next_field();
    // Since empty pieces are dropped, an empty field can only mean the end of the output.
    if (status.empty()) break;
    ChangedFile file;
    // Only the first letter counts, so a similarity score is ignored: "R087" is a rename.
    switch (status.front()) {
      case 'A': file.status = kAdded; break;
      case 'C':
      case 'R':
        file.status = kRenamed;
        // The old path comes first in the stream, so it must be taken before the shared read of
        // the path below.
        file.old_path = std::string(next_field());
        break;
      case 'D': file.status = kDeleted; break;
      case 'U': file.status = kConflicted; break;
      default: file.status = kModified; break;
    }
    file.path = std::string(next_field());
    files.push_back(std::move(file));
  }
  return files;
}

void mark_conflicted(std::vector<ChangedFile>& files, const std::vector<std::string>& unmerged) {
  for (const std::string& path : unmerged) {
    auto it = std::find_if(files.begin(), files.end(), [&path](const ChangedFile& f) { return f.path == path; });
    if (it == files.end()) {
      ChangedFile file;
      file.path = path;
      files.push_back(std::move(file));
      // Taken after push_back, which may reallocate and invalidate earlier iterators.
      it = std::prev(files.end());
    }
    it->status = kConflicted;
    it->old_path.reset();
  }
}

}  // namespace kelvo::git
