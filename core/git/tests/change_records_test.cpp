/*
 * Pins the JSON text, field order and schema of ChangedFile and FileDiff, so that a renamed,
 * reordered or newly optional field shows up as a failure.
 */
#include "core/git/change_records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "json/codec.h"

namespace kelvo::git {
namespace {

TEST(ChangeRecords, JsonKeysInOrderWithNulls) {
  ChangedFile renamed{"b.txt", kRenamed, "a.txt", 3, 1, false};
  EXPECT_EQ(json::to_string(renamed),
            R"({"path":"b.txt","status":"renamed","old_path":"a.txt","additions":3,"deletions":1,"binary":false})");
  // An absent count is written as null and a zero as 0: additions is absent here, deletions is 0.
  ChangedFile bin{"logo.png", kUntracked, std::nullopt, std::nullopt, 0, true};
  EXPECT_EQ(json::to_string(bin),
            R"({"path":"logo.png","status":"untracked","old_path":null,"additions":null,"deletions":0,"binary":true})");
  FileDiff diff{"a\"b", "old\n", "", false};
  EXPECT_EQ(json::to_string(diff), R"({"path":"a\"b","old_text":"old\n","new_text":"","binary":false})");
}

TEST(ChangeRecords, SchemasCarryTheirDescriptions) {
  EXPECT_TRUE(json::record_meta<ChangedFile>().unmatched.empty());
  EXPECT_TRUE(json::record_meta<FileDiff>().unmatched.empty());
  auto changed = json::schema<ChangedFile>();
  EXPECT_EQ(changed.at("properties").at("status").at("description"),
            "`added | modified | deleted | renamed | untracked | conflicted`");
  // old_path, additions and deletions are written even when null, yet the schema does not list
  // them as required. The order of the array counts in this comparison too.
  EXPECT_EQ(changed.at("required"), boost::json::parse(R"(["path","status","binary"])"));
  auto diff = json::schema<FileDiff>();
  EXPECT_EQ(diff.at("properties").at("old_text").at("description"),
            "Content at the session's base (empty for new files).");
  EXPECT_EQ(diff.at("properties").at("new_text").at("description"),
            "Content in the worktree now (empty for deleted files).");
  // All four fields are required here: a side without content is an empty string, not null.
  EXPECT_EQ(diff.at("required"), boost::json::parse(R"(["path","old_text","new_text","binary"])"));
}

}  // namespace
}  // namespace kelvo::git
