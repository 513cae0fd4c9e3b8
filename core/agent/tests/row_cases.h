// The checks every transition table's row tests make (base/table.h): each
// row has one case and each case a row; each row is the one its case fires,
// leaving the phase and giving the actions the case names and, where the
// row moves the data, holding what the case checks; each near miss of a
// case fires another row; and each condition of each row has a near miss
// among all the examples: one where the row takes the event and only that
// condition fails. Taking a condition out of a row, or one of its actions,
// fails one of them.
//
// `Case` has `row`, `hit`, `then`, `does` and `misses()` (examples that
// must not fire `row`); `fire` gives a `Fired` for an example; `fits` gives, for
// an example, how each row fits it (`RowFit`: whether the row takes the
// event there, and each of its conditions with whether it holds).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::agent::row_cases {

template <class Actions>
struct Fired {
  std::vector<std::string_view> rows;
  std::string_view phase;
  Actions does;
};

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
void expect_each_row_to_fire_on_its_case(const std::vector<Case>& cases, Fire fire) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const auto fired = fire(c.hit);
    EXPECT_EQ(fired.rows, std::vector<std::string_view>{c.row});
    EXPECT_EQ(fired.phase, c.then);
    EXPECT_EQ(fired.does, c.does);
    const auto misses = c.misses();
    for (std::size_t i = 0; i < misses.size(); ++i) {
      const auto missed = fire(misses[i]);
      EXPECT_EQ(std::count(missed.rows.begin(), missed.rows.end(), c.row), 0)
          << "near miss " << i << " fires the row";
    }
  }
}

// Every condition of every row fails alone in at least one example in
// which the row takes the event: without such a near miss, a row that
// lost the condition would pass every case.
template <class Case, class Fits>
void expect_each_condition_to_have_a_near_miss(const std::vector<Case>& cases, Fits fits) {
  std::map<std::string_view, std::set<std::string_view>> missed;  // row -> conditions that failed alone
  std::map<std::string_view, std::vector<std::string_view>> conditions;
  const auto look = [&](const auto& example) {
    for (const auto& fit : fits(example)) {
      std::vector<std::string_view>& names = conditions[fit.row];
      if (names.empty()) {
        for (const auto& [name, holds] : fit.conditions) names.push_back(name);
      }
      if (!fit.takes) continue;
      std::size_t failing = 0;
      std::string_view failed;
      for (const auto& [name, holds] : fit.conditions) {
        if (!holds) {
          ++failing;
          failed = name;
        }
      }
      if (failing == 1) missed[fit.row].insert(failed);
    }
  };
  for (const Case& c : cases) {
    look(c.hit);
    for (const auto& miss : c.misses()) look(miss);
  }
  for (const auto& [row, names] : conditions) {
    for (const std::string_view name : names) {
      EXPECT_TRUE(missed[row].contains(name))
          << "the row \"" << row << "\" needs a near miss where only \"" << name << "\" fails";
    }
  }
}

// All of the above for one table, whose row names are `rows`.
template <class Case, class Fire, class Fits>
void expect_the_table_row_by_row(const std::vector<Case>& cases, const std::vector<std::string_view>& rows, Fire fire,
                                 Fits fits) {
  {
    SCOPED_TRACE("each row its case");
    expect_a_case_per_row(cases, rows);
  }
  {
    SCOPED_TRACE("each row fires on its case, and not on its near misses");
    expect_each_row_to_fire_on_its_case(cases, fire);
  }
  {
    SCOPED_TRACE("each condition its near miss");
    expect_each_condition_to_have_a_near_miss(cases, fits);
  }
}

// A deadline a state asks for, and whether a tick then was taken by a row
// (in the phase named): what `tick` gives for an example where it asks for
// one.
struct Ticked {
  bool taken = false;
  std::string_view phase;
};

// Every timer has a row that keeps it: in every state the cases start from,
// a tick at the deadline the state asks for is taken by a row (a timer no
// row took would be ticked again at once, for ever).
template <class Case, class Tick>
void expect_every_deadline_to_be_taken(const std::vector<Case>& cases, Tick tick) {
  for (const Case& c : cases) {
    auto all = c.misses();
    all.push_back(c.hit);
    for (const auto& example : all) {
      if (const std::optional<Ticked> ticked = tick(example)) {
        EXPECT_TRUE(ticked->taken) << c.row << ": a deadline in " << ticked->phase;
      }
    }
  }
}

}  // namespace kelvo::agent::row_cases
