/*
 * Checks both renderings of review comments, the agent's single line and the event's JSON, against
 * exact text.
 */
#include "core/changes/review/review_comments.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace kelvo::changes {
namespace {

using types::ReviewComment;

TEST(ReviewInstruction, OneLineWithLocations) {
  EXPECT_EQ(review_instruction({{"src/a.rs", 12, "Rename this"}, {"README.md", std::nullopt, "Typo"}}),
            "Please address these review comments on your changes: [src/a.rs:12] Rename this [README.md] Typo");
  EXPECT_EQ(review_instruction({{"a", 0, "x"}}), "Please address these review comments on your changes: [a:0] x");
  // An empty text still leaves its location and the space after the bracket.
  EXPECT_EQ(review_instruction({{"a", std::nullopt, ""}}),
            "Please address these review comments on your changes: [a] ");
}

TEST(ReviewInstruction, LineBreaksBecomeSpacesButStayInTheEvent) {
  // The same comments go through both functions: the carriage return and line feed give two spaces
  // in the instruction, yet stay escaped in the JSON, where the absent line is null.
  std::vector<ReviewComment> comments = {{"f", 1, "one\ntwo"}, {"g", std::nullopt, "three\r\nfour"}};
  EXPECT_EQ(review_instruction(comments),
            "Please address these review comments on your changes: [f:1] one two [g] three  four");
  std::string out;
  json::Writer(out).value(review_event_payload(comments));
  EXPECT_EQ(out, R"([{"line":1,"path":"f","text":"one\ntwo"},{"line":null,"path":"g","text":"three\r\nfour"}])");
}

}  // namespace
}  // namespace kelvo::changes
