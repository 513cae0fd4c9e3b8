/*
 * Pins how expand_vars replaces `$NAME` and `${NAME}` with values from an ordered list of pairs. A
 * reference that cannot be resolved stays as written, while `$$` turns into one `$` even with an
 * empty list.
 */
#include "config/expand_vars.h"

#include <gtest/gtest.h>

namespace kelvo::config {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(ExpandVarsTest, ReferencesAgainstPortVariables) {
  const EnvList vars = {{"KELVO_PORT", "41000"}, {"KELVO_PORT_1", "41001"}, {"A", "x"}};
  // The whole run of name characters is taken before the lookup, so `$KELVO_PORTx` stays but
  // `$KELVO_PORT-1` gives `41000-1`. In `$$$KELVO_PORT` the first two signs make `$` and the third
  // starts a reference, hence `$41000`. An unclosed `${A ` is plain text, and scanning goes on
  // after it.
  const Case cases[] = {
      {"port=$KELVO_PORT", "port=41000"},
      {"${KELVO_PORT}0", "410000"},
      {"$KELVO_PORT_1", "41001"},
      {"$KELVO_PORTx", "$KELVO_PORTx"},
      {"$KELVO_PORT-1", "41000-1"},
      {"$$KELVO_PORT", "$KELVO_PORT"},
      {"$$$KELVO_PORT", "$41000"},
      {"$HOME and ${PATH}", "$HOME and ${PATH}"},
      {"${kelvo_port}", "${kelvo_port}"},
      {"${ KELVO_PORT }", "${ KELVO_PORT }"},
      {"${}", "${}"},
      {"${KELVO_PORT", "${KELVO_PORT"},
      {"${A $KELVO_PORT", "${A 41000"},
      {"end$", "end$"},
      {"$", "$"},
      {"$-", "$-"},
      {"$\xC3\xA9", "$\xC3\xA9"},
      {"${A${KELVO_PORT}}", "${A${KELVO_PORT}}"},
      {"", ""},
      {"plain text \xE2\x82\xAC", "plain text \xE2\x82\xAC"},
      {"$A$A${A}", "xxx"},
      {"${}$A", "${}x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_vars(c.input, vars), c.expected) << "input: " << c.input;
  }
}

TEST(ExpandVarsTest, FirstPairWinsAndValuesAreNotRescanned) {
  const EnvList vars = {{"X", "$Y"}, {"Y", "deep"}, {"X", "second"}, {"1", "one"}};
  EXPECT_EQ(expand_vars("$X", vars), "$Y");
  EXPECT_EQ(expand_vars("${X}", vars), "$Y");
  // A name may begin with a digit.
  EXPECT_EQ(expand_vars("$1st", vars), "$1st");
  // The dash ends the name `1`, whereas `$1st` above asks for `1st`, which is not in the list.
  EXPECT_EQ(expand_vars("$1-${1}", vars), "one-one");
}

TEST(ExpandVarsTest, EmptyListLeavesEverything) {
  EXPECT_EQ(expand_vars("$A ${B} $$", {}), "$A ${B} $");
}

}  // namespace
}  // namespace kelvo::config
