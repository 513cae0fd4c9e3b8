#include "core/sessions/project_removals.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace kelvo::sessions {
namespace {

// What was held off runs once the project's last mark goes, and only when
// no removal of it got the project off the list.
TEST(ProjectRemovalsTest, HeldOffWorkRunsOnceWhenEveryRemovalGaveUp) {
  struct Case {
    const char* what;
    std::vector<bool> removed;  // one mark each, dropped in this order
    int held_off;               // calls to `hold_off` while marked
    int runs;                   // of the work held off, after the last mark
  };
  const Case cases[] = {
      {"gave up", {false}, 1, 1},
      {"removed", {true}, 1, 0},
      {"nothing held off", {false}, 0, 0},
      {"held off twice: the latest, once", {false}, 2, 1},
      {"two removals, both gave up", {false, false}, 1, 1},
      {"two removals, the second removed it", {false, true}, 1, 0},
      {"two removals, the first removed it", {true, false}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProjectRemovals removals;
    std::vector<int> runs(static_cast<std::size_t>(c.held_off), 0);
    {
      std::list<ProjectRemovals::Mark> marks;
      for (bool removed : c.removed) {
        marks.push_back(removals.begin("p"));
        if (removed) marks.back().removed();
      }
      for (int i = 0; i < c.held_off; ++i) {
        EXPECT_TRUE(removals.hold_off("p", [&runs, i] { ++runs[static_cast<std::size_t>(i)]; }));
      }
      EXPECT_FALSE(removals.hold_off("other", [] { ADD_FAILURE() << "kept for a project nobody removes"; }));
      while (!marks.empty()) {
        EXPECT_EQ(runs.empty() ? 0 : runs.back(), 0) << "ran before the last mark went";
        marks.pop_front();
      }
    }
    int total = 0;
    for (int n : runs) total += n;
    EXPECT_EQ(total, c.runs);
    if (c.runs > 0) EXPECT_EQ(runs.back(), 1) << "not the latest work held off";
    EXPECT_FALSE(removals.hold_off("p", [] {})) << "still marked";
  }
}

}  // namespace
}  // namespace kelvo::sessions
