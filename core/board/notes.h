// A teammate's notes (`knowledge`): the lines its remembered notes add, and
// taking one back.
//
// A remembered note stands in the notes as one line: a dash, a space and
// the note. Reading and rewriting the notes happen in one hold of the
// database lock (`edit_knowledge`), so a note added by another writer
// between the read and the write is never lost.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/db/db.h"

namespace kelvo::board {

// The notes without the last line that, trimmed of Unicode white space at
// both ends, equals "- {note}". Lines end at LF (a CR before it dropped);
// the rest is joined with single LFs and no LF at the end. Nothing when no
// line matches or the notes are empty.
std::optional<std::string> without_note_line(std::string_view knowledge, std::string_view note);

// The notes with "- {note}" added as their last line: the old notes trimmed
// of Unicode white space, a line feed when they are not empty, then the
// line. While the result is longer than `max_bytes` and still holds a line
// feed, its first line goes (the oldest note), so one line longer than the
// limit stays whole.
std::string with_note_line(std::string_view knowledge, std::string_view note, std::size_t max_bytes);

// Reads the teammate's notes, asks `edit` for the new text and writes it
// when `edit` gives one; one hold of the lock. Gives whether it wrote. A
// teammate without a row gives false and writes nothing.
Result<bool> edit_knowledge(const db::Db& db, std::string_view teammate_id,
                            const std::function<std::optional<std::string>(std::string_view)>& edit);

}  // namespace kelvo::board
