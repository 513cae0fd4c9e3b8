/*
 * Checks the editing of a teammate's notes, kept as one text with a "- " line per note. Two tables
 * cover the pure functions that remove or append a line; the last test runs an edit against a real
 * database file. There a callback gets the current notes and returns the new text, or nothing to
 * leave the row alone.
 */
#include <gtest/gtest.h>

#include "core/board/notes.h"
#include "testing/support/temp_dir.h"

namespace kelvo::board {
namespace {

TEST(WithoutNoteLineTest, RemovesTheLastMatchingLine) {
  struct Case {
    const char* name;
    std::string knowledge;
    std::optional<std::string> out;
  };
  // One final LF ends the last line and does not start another. So "- a\n\n- N\n\n" has the lines
  // "- a", "", "- N" and "", and dropping the note joins the rest to "- a\n\n". Removing the only
  // line gives an empty text, which is not the same as finding no match.
  const Case cases[] = {
      {"last line with final LF", "- other\n- N\n", "- other"},
      {"CR before LF", "- N\r\n- other", "- other"},
      {"CRs of kept lines dropped", "- a\r\n- N\r\n- b\r\n", "- a\n- b"},
      {"only the last match", "- N\n- a\n- N\n- b", "- N\n- a\n- b"},
      {"no trailing LF", "- a\n- N", "- a"},
      {"white space around the line", "- a\n \t- N\t \n- b", "- a\n- b"},
      {"unicode white space", "\u00a0- N\u3000\n- b", "- b"},
      {"the only line", "- N", ""},
      {"empty lines kept", "- a\n\n- N\n\n", "- a\n\n"},
      {"note absent", "- a\n- b\n", std::nullopt},
      {"no dash", "N\n", std::nullopt},
      {"longer line", "- N and more\n", std::nullopt},
      {"empty notes", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(without_note_line(c.knowledge, "N"), c.out) << c.name;
}

TEST(WithNoteLineTest, AppendsALineAndDropsTheOldestBeyondTheLimit) {
  struct Case {
    const char* name;
    std::string knowledge;
    std::size_t max;
    std::string out;
  };
  // The limit counts the joined text with its line feeds: "- a\n- N" is 3 + 1 + 3 = 7 bytes and
  // just fits. Old lines go from the front, but the new note stays even when it alone is too long.
  const Case cases[] = {
      {"empty notes", "", 100, "- N"},
      {"blank notes", " \n\t", 100, "- N"},
      {"old notes trimmed", "\n- a\n- b\n\n", 100, "- a\n- b\n- N"},
      {"exactly at the limit", "- a", 7, "- a\n- N"},
      {"oldest line dropped", "- a\n- b", 7, "- b\n- N"},
      {"several dropped", "- a\n- b\n- c", 3, "- N"},
      {"a long last line stays whole", "- a", 2, "- N"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_note_line(c.knowledge, "N", c.max), c.out) << c.name;
}

TEST(EditKnowledgeTest, ReadsAndWritesTheTeammatesNotes) {
  testing::TempDir dir;
  auto db = db::Db::open(dir / "kelvo.db").value();
  {
    // This guard ends with the block, before the code below locks the database again.
    auto conn = db.lock();
    ASSERT_TRUE(conn->execute("INSERT INTO project(id, name, root_path, created_at) VALUES ('p', 'P', '/p', 1)"));
    ASSERT_TRUE(conn->execute("INSERT INTO teammate(id, owner_ref, project_id, name, role, color, knowledge, "
                              "created_at) VALUES ('t', '', 'p', 'Zoe', 'developer', 1, '- a\n- b', 1)"));
  }
  auto knowledge = [&] {
    auto conn = db.lock();
    return conn->query_row("SELECT knowledge FROM teammate WHERE id = 't'", {}, [](const db::Row& r) {
                 return r.text(0);
               })->value();
  };

  std::string seen;
  auto wrote = edit_knowledge(db, "t", [&](std::string_view k) -> std::optional<std::string> {
    // Copied into a string, because the view need not outlive the callback.
    seen = k;
    return std::string(k) + "\n- c";
  });
  ASSERT_TRUE(wrote);
  // The result itself tells whether the call failed; the value inside tells whether a row was
  // written.
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(seen, "- a\n- b");
  EXPECT_EQ(knowledge(), "- a\n- b\n- c");

  wrote = edit_knowledge(db, "t", [](std::string_view) { return std::optional<std::string>(); });
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(knowledge(), "- a\n- b\n- c");

  bool called = false;
  // An unknown teammate is no error: the callback is not run and nothing is written.
  wrote = edit_knowledge(db, "nobody", [&](std::string_view) {
    called = true;
    return std::optional<std::string>("x");
  });
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kelvo::board
