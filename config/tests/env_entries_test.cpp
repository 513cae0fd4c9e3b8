#include "config/env_entries.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::config {
namespace {

TEST(EnvEntriesTest, FiltersAndExpandsAgainstSessionVariablesOnly) {
  using namespace std::string_literals;
  const EnvList session = {{"KELVO_PORT", "41000"}, {"KELVO_ROOT", "/repo"}};
  const TextMap env = {
      {"API_URL", "http://localhost:$KELVO_PORT/api"},
      {"SEES_OTHER", "${API_URL}"},       // another [env] entry is not a variable
      {"ESCAPED", "$$HOME"},              // holds $HOME, not the home folder
      {"KELVO_ROOT", "/elsewhere"},       // a session variable cannot be replaced
      {"kelvo_port", "1"},                // nor in lower case
      {"NODE_OPTIONS", "--require x"},    // refused by the filter
      {"NODE_OPTIONS=--require", "./evil.js"},  // would define NODE_OPTIONS
      {"", "empty name"},
      {"NUL\0NAME"s, "x"},
      {"NUL_VALUE", "a\0b"s},
      {"PLAIN", ""},
  };
  EXPECT_EQ(env_entries(env, session), (EnvList{
                                           {"API_URL", "http://localhost:41000/api"},
                                           {"ESCAPED", "$HOME"},
                                           {"PLAIN", ""},
                                           {"SEES_OTHER", "${API_URL}"},
                                       }));
}

}  // namespace
}  // namespace kelvo::config
