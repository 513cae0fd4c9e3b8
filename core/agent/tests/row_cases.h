// The checks every transition table's row tests make: each row has one
// case and each case a row, and each row fires on its case (leaving the
// phase it names) and not on its near miss. `Case` has `row`, `hit`,
// `then` and an optional `miss`; `fire` gives the rows an example fired
// and the phase it left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

namespace kelvo::agent::row_cases {

template <class Case>
void expect_a_case_per_row(const std::vector<Case>& cases, const std::vector<std::string_view>& rows) {
  std::map<std::string_view, int> cased;
  for (const Case& c : cases) ++cased[c.row];
  for (const std::string_view row : rows) {
    EXPECT_EQ(cased[row], 1) << "the row \"" << row << "\" needs one case";
    cased.erase(row);
  }
  for (const auto& [row, n] : cased) ADD_FAILURE() << "a case for \"" << row << "\", which the table lacks";
}

template <class Case, class Fire>
void expect_each_row_fires_on_its_case(const std::vector<Case>& cases, Fire fire) {
  const auto fired = [](const std::vector<std::string_view>& rows, std::string_view row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const auto [rows, then] = fire(c.hit);
    EXPECT_TRUE(fired(rows, c.row)) << "fired instead: " << ::testing::PrintToString(rows);
    EXPECT_EQ(then, c.then);
    if (c.miss) {
      const auto [missed, _] = fire(*c.miss);
      EXPECT_FALSE(fired(missed, c.row)) << "its guard no longer holds it back";
    }
  }
}

}  // namespace kelvo::agent::row_cases
