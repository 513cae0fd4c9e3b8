/*
 * Exercises routing at two levels: PathTrie, which maps a path to an id and its captures, and
 * Router, which adds methods, layers, merging, nesting and a fallback on top. The router tests
 * build a Service and run requests through it in-process with run_sync, without a socket. Handlers
 * answer with their own label, the state and the captures, so one body comparison shows which
 * route ran and what it was given.
 */
#include "core/server/router.h"

#include <gtest/gtest.h>

#include "core/server/tests/run_sync.h"

namespace kelvo::server {
namespace {

using testing::run_sync;

TEST(PathTrie, MatchesLiteralsCapturesAndBacktracks) {
  PathTrie trie;
  auto projects = trie.insert("/projects");
  auto project = trie.insert("/projects/{id}");
  auto workspace = trie.insert("/projects/workspace");
  auto board = trie.insert("/projects/{id}/board");
  auto undo = trie.insert("/cards/{id}/comments/{comment_id}/undo");
  // Inserting the same pattern again gives back its first id rather than a new one or an error.
  EXPECT_EQ(trie.insert("/projects/{id}"), project);

  struct Case {
    const char* path;
    std::optional<std::size_t> id;
    PathParams params;
  };
  const Case cases[] = {
      {"/projects", projects, {}},
      {"/projects/abc", project, {{"id", "abc"}}},
      // A literal wins over a capture at the same place...
      {"/projects/workspace", workspace, {}},
      // ...but a capture still takes the segment when the literal leads nowhere.
      {"/projects/workspace/board", board, {{"id", "workspace"}}},
      {"/cards/c1/comments/k2/undo", undo, {{"id", "c1"}, {"comment_id", "k2"}}},
      // Captures stay raw; decoding belongs to the extractor.
      {"/projects/a%2Fb", project, {{"id", "a%2Fb"}}},
      // No normalising: a trailing slash or an empty segment matches nothing.
      {"/projects/", std::nullopt, {}},
      {"/projects//board", std::nullopt, {}},
      {"/Projects", std::nullopt, {}},
      {"/projects/abc/board/extra", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"*", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = trie.match(c.path);
    // Stops the test on a mismatch, so that c.id is dereferenced below only when it holds a value.
    ASSERT_EQ(m.has_value(), c.id.has_value());
    if (m) {
      EXPECT_EQ(m->id, *c.id);
      EXPECT_EQ(m->params, c.params);
    }
  }
}

TEST(PathTrie, RefusesConflictingCaptureNames) {
  PathTrie trie;
  trie.insert("/teams/{id}");
  // The place after /teams/ already captures as `id`, and one place cannot have two names, even
  // though this pattern is longer. The next two are refused for a missing leading slash and an
  // empty capture name.
  EXPECT_THROW(trie.insert("/teams/{team}/members"), std::invalid_argument);
  EXPECT_THROW(trie.insert("teams"), std::invalid_argument);
  EXPECT_THROW(trie.insert("/teams/{}"), std::invalid_argument);
}

struct State {
  std::string name;
};

using TestRouter = Router<State>;

// Builds a handler whose body is text|state|captures, for instance "update|st|id=p1;". The
// coroutine reads `text` through the lambda object, so the stored handler must outlive the call.
TestRouter::Handler answer(std::string text) {
  return [text](State s, Request& req) -> boost::asio::awaitable<Response> {
    std::string params;
    for (const auto& [k, v] : req.params) params += k + "=" + v + ";";
    co_return Response::text(200, text + "|" + s.name + "|" + params);
  };
}

// A layer that refuses requests without the header `x-pass`.
Layer gate(std::string tag) {
  return [tag](Request& req, const Next& next) -> boost::asio::awaitable<Response> {
    // Returning without calling `next` skips everything further in, the method check included; the
    // tag in the body shows which gate refused.
    if (!req.headers.contains("x-pass")) co_return Response::text(401, tag);
    co_return co_await next(req);
  };
}

// Runs one request to its end before returning, so the local `req` outlives the coroutine that
// refers to it.
Response call(const Service& app, Method m, std::string target, bool pass = false) {
  Request req(m, std::move(target));
  if (pass) req.headers.add("x-pass", "1");
  return run_sync(app(req));
}

// Builds the app in the order the table below relies on: the gate is put on `guarded` before the
// merge, so /health stays open, and the merged router is then nested under /api/v1. The hook route
// and the fallback belong to the outer router and are not gated.
Service sample_app() {
  TestRouter open;
  open.route("/health", {{Method::Get, answer("health"), std::nullopt}});
  TestRouter guarded;
  // Both methods go into one call, because registering the same path a second time throws.
  guarded.route("/projects", {{Method::Get, answer("list"), std::nullopt},
                              {Method::Post, answer("register"), std::nullopt}});
  guarded.route("/projects/workspace", {{Method::Post, answer("workspace"), std::nullopt}});
  guarded.route("/projects/{id}", {{Method::Delete, answer("remove"), std::nullopt},
                                   {Method::Patch, answer("update"), std::nullopt}});
  guarded.route_layer(gate("principal"));
  open.merge(std::move(guarded));
  TestRouter app;
  app.nest("/api/v1", std::move(open));
  app.route("/hooks/{token}", {{Method::Post, answer("hook"), std::nullopt}});
  app.fallback(answer("ui"));
  return app.with_state(State{"st"});
}

TEST(Router, PathFirstThenMethodWithLayersAroundTheMethodCheck) {
  Service app = sample_app();
  struct Case {
    Method method;
    const char* target;
    bool pass;
    unsigned status;
    const char* body;   // "" to skip
    const char* allow;  // expected Allow header, "" for none
  };
  // The path is settled before the method: PATCH on /projects/workspace gives 405 with Allow
  // "POST", although /projects/{id} would take PATCH. HEAD runs the GET handler and keeps its body
  // at this level, and Allow lists HEAD wherever GET is registered.
  const Case cases[] = {
      {Method::Get, "/api/v1/health", false, 200, "health|st|", ""},
      {Method::Head, "/api/v1/health", false, 200, "health|st|", ""},
      {Method::Delete, "/api/v1/health", false, 405, "", "GET,HEAD"},
      // The route layer answers before the method check on a guarded path.
      {Method::Put, "/api/v1/projects", false, 401, "principal", ""},
      {Method::Put, "/api/v1/projects", true, 405, "", "GET,HEAD,POST"},
      {Method::Post, "/api/v1/projects/workspace", true, 200, "workspace|st|", ""},
      {Method::Patch, "/api/v1/projects/workspace", true, 405, "", "POST"},
      {Method::Delete, "/api/v1/projects/workspace", true, 405, "", "POST"},
      {Method::Patch, "/api/v1/projects/p1", true, 200, "update|st|id=p1;", ""},
      {Method::Get, "/api/v1/projects/p1?x=1", true, 405, "", "DELETE,PATCH"},
      // Unmatched paths, under the prefix or not, go to the fallback for
      // every method, without the layer.
      {Method::Get, "/api/v1", false, 200, "ui|st|", ""},
      {Method::Get, "/api/v1/projects/", false, 200, "ui|st|", ""},
      {Method::Post, "/api/v1/no-such-endpoint", false, 200, "ui|st|", ""},
      {Method::Get, "/hooks/abc", false, 405, "", "POST"},
      {Method::Post, "/hooks/abc?x=1", false, 200, "hook|st|token=abc;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(method_name(c.method)) + " " + c.target);
    Response r = call(app, c.method, c.target, c.pass);
    EXPECT_EQ(r.status, c.status);
    if (*c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // A missing header reads as "", so the rows with an empty `allow` also check that no methods
    // are listed.
    EXPECT_EQ(std::string(r.headers.first("allow").value_or("")), c.allow);
    if (c.status == 405) {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST(Router, AppLayersRunOutermostLastAddedAndSeeEveryRequest) {
  std::vector<std::string> order;
  // `order` is captured by reference and must outlive the service; `name` is copied because the
  // parameter is gone once `record` returns.
  auto record = [&order](std::string name) -> Layer {
    return [&order, name](Request& req, const Next& next) -> boost::asio::awaitable<Response> {
      // Recorded before `next`, so the list shows the order in which layers are entered, not left.
      order.push_back(name);
      co_return co_await next(req);
    };
  };
  TestRouter app;
  app.route("/a", {{Method::Get, answer("a"), std::nullopt}});
  app.fallback(answer("ui"));
  app.layer(record("inner")).layer(record("outer"));
  Service s = app.with_state(State{});
  call(s, Method::Get, "/a");
  call(s, Method::Get, "/elsewhere");
  // The second pair comes from /elsewhere, which only the fallback answers: these layers wrap it
  // too.
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "outer", "inner"}));
}

TEST(Router, RegistrationErrorsAreCaughtWhenBuilt) {
  TestRouter r;
  r.route("/x", {{Method::Get, answer("x"), std::nullopt}});
  EXPECT_THROW(r.route("/x", {{Method::Get, answer("y"), std::nullopt}}), std::logic_error);
  TestRouter other;
  other.route("/x", {{Method::Post, answer("z"), std::nullopt}});
  // The clash is on the path alone: `other` has only POST for /x and `r` only GET, yet the merge
  // throws.
  EXPECT_THROW(r.merge(std::move(other)), std::logic_error);
}

TEST(Router, KeepsDocumentationEntriesInRegistrationOrder) {
  TestRouter r;
  r.route("/projects", {{Method::Get, answer("l"), RouteDoc{"projects", "list_projects", {}, {}}},
                        {Method::Post, answer("r"), RouteDoc{"projects", "register_project", {}, {}}}});
  r.route("/ws/events", {{Method::Get, answer("ws"), std::nullopt}});
  // Checked first with ASSERT, as the lines below index into the list. A route without
  // documentation still keeps its place in it.
  ASSERT_EQ(r.routes().size(), 2u);
  EXPECT_EQ(r.routes()[0].methods[1].doc->operation_id, "register_project");
  EXPECT_FALSE(r.routes()[1].methods[0].doc.has_value());
}

}  // namespace
}  // namespace kelvo::server
