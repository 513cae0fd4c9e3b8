/*
 * Checks the public and the protected route table by count, order and uniqueness. Each table is
 * flattened into one entry per method of a path, in table order, so that served routes and their
 * documentation are compared in one pass.
 */
#include "core/api/routes.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvo::api {
namespace {

struct Entry {
  server::Method method;
  std::string path;
  // Points into the route table the entry came from; null for a method without a document.
  const server::RouteDoc* doc;
};

// The table must outlive the result. Passing a temporary, as in entries(public_router()), would
// leave the doc pointers dangling, so callers keep the table in a variable.
std::vector<Entry> entries(const RouteTable& r) {
  std::vector<Entry> out;
  for (const auto& route : r.routes()) {
    for (const auto& m : route.methods) {
      out.push_back({m.method, route.path, m.doc ? &*m.doc : nullptr});
    }
  }
  return out;
}

TEST(RouteTable, OneTableForTheServedRoutesAndTheirDocumentation) {
  RouteTable pub = public_router();
  RouteTable prot = protected_router();
  auto p = entries(pub);
  auto q = entries(prot);

  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].path, "/health");
  ASSERT_NE(p[0].doc, nullptr);
  EXPECT_EQ(p[0].doc->tag, "system");

  // 88 documented operations, then the two WebSockets without documents.
  ASSERT_EQ(q.size(), 90u);
  for (std::size_t i = 0; i < 88; ++i) EXPECT_NE(q[i].doc, nullptr) << q[i].path;
  EXPECT_EQ(q[88].path, "/ws/events");
  EXPECT_EQ(q[89].path, "/ws/pty/{id}");
  EXPECT_EQ(q[88].doc, nullptr);
  EXPECT_EQ(q[89].doc, nullptr);

  // Both sets start with the public route, so it counts in the totals below: 88 protected
  // operations and "health" make 89.
  std::set<std::string> paths = {"/health"};
  std::set<std::string> operation_ids = {"health"};
  const std::set<std::string> tags = {"system", "auth", "projects", "uploads", "board",
                                      "sessions", "teams", "settings", "agents"};
  for (const auto& e : q) {
    paths.insert(e.path);
    if (!e.doc) continue;
    EXPECT_TRUE(tags.count(e.doc->tag)) << e.doc->tag;
    EXPECT_TRUE(operation_ids.insert(e.doc->operation_id).second) << "twice: " << e.doc->operation_id;
  }
  EXPECT_EQ(paths.size(), 77u);
  EXPECT_EQ(operation_ids.size(), 89u);
}

TEST(RouteTable, SeveralMethodsOfAPathAreOneUnit) {
  // Every path appears once in the table: its methods were registered together.
  std::set<std::string> seen;
  // Named because both loops walk it by reference; a temporary table could be gone before the
  // first loop read its routes.
  RouteTable table = protected_router();
  for (const auto& route : table.routes()) {
    EXPECT_TRUE(seen.insert(route.path).second) << route.path;
  }
  for (const auto& route : table.routes()) {
    if (route.path == "/sessions/{id}/pr") {
      ASSERT_EQ(route.methods.size(), 2u);
      // Methods keep a fixed order within their path: creating comes first, then the status.
      EXPECT_EQ(route.methods[0].doc->operation_id, "create_pr");
      EXPECT_EQ(route.methods[1].doc->operation_id, "pr_status");
    }
  }
}

}  // namespace
}  // namespace kelvo::api
