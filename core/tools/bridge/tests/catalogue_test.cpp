// The whole catalogue, printed with two-space indentation and keys in byte
// order, against golden/tools.json. Run with KELVO_UPDATE_GOLDEN=1 to
// rewrite it after a deliberate change, and review the difference.
#include "core/tools/bridge/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/value.hpp>

#include "json/writer.h"

namespace kelvo::mcp {
namespace {

TEST(CatalogueTest, WholeCatalogueInOrder) {
  const std::string path = std::string(KELVO_SOURCE_DIR) + "/core/tools/bridge/tests/golden/tools.json";
  std::string text;
  json::Writer w(text, json::Style::Indented);
  w.value(boost::json::value(tools()));
  text += "\n";
  if (std::getenv("KELVO_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << text;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str());
}

}  // namespace
}  // namespace kelvo::mcp
