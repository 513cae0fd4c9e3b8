/*
 * Builds small route tables by hand and checks the API document that document_with makes from
 * them, as lists of keys and as exact serialized text. Each documented route carries a builder
 * lambda that fills an Operation, beside a placeholder handler that is never called. Public and
 * protected routes go in separate tables, because the table decides which refusals the document
 * adds to the builder's own and which security a route may declare.
 */
#include "core/api/openapi/document.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "api-types/git.h"
#include "api-types/project.h"
#include "api-types/session.h"
#include "api-types/system.h"
#include "core/api/openapi/operation.h"
#include "core/server/problem.h"

namespace kelvo::api::openapi {
namespace {

using kelvo::openapi::Operation;
using kelvo::openapi::route_doc;
using kelvo::openapi::Security;
using server::Method;
using MethodRoute = RouteTable::MethodRoute;

// Routes here are only documented, never served.
RouteTable::Handler unserved() {
  return [](app::AppState, server::Request&) -> boost::asio::awaitable<server::Response> {
    co_return server::problem_response(501, "internal", "not served");
  };
}

// fill is a plain function pointer, so a builder lambda must capture nothing; one with captures
// would not convert and the test would not compile.
MethodRoute doc_route(Method m, const char* tag, const char* id, void (*fill)(Operation&)) {
  return MethodRoute{m, unserved(), route_doc(tag, id, fill)};
}

// Boost.JSON keeps an object's members in the order they were inserted, so comparing this list
// checks the print order as well as the set of names.
std::vector<std::string> keys(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// Joining leaves exactly one slash at the seam: "/api/v1/" and "//x" give "/api/v1/x". A root
// path, "/" or empty, gives the prefix with no slash at the end.
TEST(OpenApiNest, JoinsPathsUnderThePrefix) {
  struct Case {
    const char* prefix;
    const char* path;
    const char* nested;
  };
  const Case cases[] = {
      {"/api/v1", "/sessions/{id}/read", "/api/v1/sessions/{id}/read"},
      {"/api/v1", "/health", "/api/v1/health"},
      {"/api/v1", "/", "/api/v1"},
      {"/api/v1", "", "/api/v1"},
      {"/api/v1/", "//x", "/api/v1/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(nest(c.prefix, c.path), c.nested) << c.prefix << " " << c.path;
}

// Paths, methods and statuses are registered out of order, so a document that printed them as they
// came would fail here.
TEST(OpenApiDocument, OrdersPathsSlotsResponsesAndComponentsAndMergesBothRouters) {
  RouteTable pub;
  pub.route("/health", {doc_route(Method::Get, "system", "health", [](Operation& o) {
              o.summary("Liveness probe. Public.").returns<types::Health>().security(Security::None);
            })});
  RouteTable prot;
  prot.route("/projects/{id}",
             {doc_route(Method::Patch, "projects", "update_project",
                        [](Operation& o) {
                          o.path("id").body<types::UpdateProject>().returns<types::Project>().empty(409);
                        }),
              doc_route(Method::Delete, "projects", "remove_project",
                        [](Operation& o) { o.path("id").empty(409).empty(204); })});
  prot.route("/projects/suggestions", {doc_route(Method::Get, "projects", "repo_suggestions", [](Operation& o) {
               o.query("limit", {{"type", "integer"}, {"minimum", 0}}, false, "Max results (default 12).")
                   .returns_list<types::Project>();
             })});
  // Registered without a RouteDoc: the path list expected below has no /api/v1/ws/events, and
  // building the document raises no error.
  prot.route("/ws/events", {MethodRoute{Method::Get, unserved(), std::nullopt}});
  prot.route("/checkpoint", {doc_route(Method::Post, "sessions", "take", [](Operation& o) {
               o.security(Security::BearerOnly).returns_optional<types::Checkpoint>();
             })});

  const auto doc = document_with(pub, prot);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(keys(doc.at("info")), (std::vector<std::string>{"title", "description", "license", "version"}));
  const auto& paths = doc.at("paths");
  // Byte order, not registration order: after "/api/v1/projects/" the 's' of suggestions (0x73)
  // sorts before '{' (0x7b), so the fixed path precedes the one with a parameter.
  EXPECT_EQ(keys(paths), (std::vector<std::string>{"/api/v1/checkpoint", "/api/v1/health",
                                                    "/api/v1/projects/suggestions", "/api/v1/projects/{id}"}));
  // patch was registered first, yet delete is printed first.
  EXPECT_EQ(keys(paths.at("/api/v1/projects/{id}")), (std::vector<std::string>{"delete", "patch"}));

  const auto& remove = paths.at("/api/v1/projects/{id}").at("delete");
  const std::string problem = R"({"schema":{"$ref":"#/components/schemas/Problem"}})";
  const std::string text = R"({"schema":{"type":"string"}})";
  // The builder gave only 409 and 204, in that order. The path parameter brings 400 as text/plain,
  // and the protected table brings 401 and 403 as problem documents; all five then print by status
  // code. The two responses without a body have a description but no content key.
  EXPECT_EQ(boost::json::serialize(remove),
            R"({"tags":["projects"],"operationId":"remove_project","parameters":[{"name":"id","in":"path",)"
            R"("required":true,"schema":{"type":"string"}}],"responses":{"204":{"description":"No Content"},)"
            R"("400":{"description":"Bad Request","content":{"text/plain":)" + text + R"(}},)"
            R"("401":{"description":"Unauthorized","content":{"application/problem+json":)" + problem + R"(}},)"
            R"("403":{"description":"Forbidden","content":{"application/problem+json":)" + problem + R"(}},)"
            R"("409":{"description":"Conflict"}},)"
            R"("security":[{"bearer":[]},{"cookie":[]}]})");
  EXPECT_EQ(boost::json::serialize(paths.at("/api/v1/projects/suggestions").at("get").at("parameters")),
            R"([{"name":"limit","in":"query","description":"Max results (default 12).","required":false,)"
            R"("schema":{"type":"integer","minimum":0}}])");
  const auto& update = paths.at("/api/v1/projects/{id}").at("patch");
  EXPECT_EQ(boost::json::serialize(update.at("requestBody")),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/UpdateProject"}}},)"
            R"("required":true})");
  const auto& health = paths.at("/api/v1/health").at("get");
  // Security::None leaves the key out altogether. The document has no security member at its top
  // level, as the key list above shows, so nothing is inherited in its place.
  EXPECT_FALSE(health.as_object().contains("security"));
  // Public: only the host and origin check stands before it.
  EXPECT_EQ(keys(health.at("responses")), (std::vector<std::string>{"200", "403"}));
  EXPECT_EQ(health.at("summary"), "Liveness probe. Public.");
  const auto& take = paths.at("/api/v1/checkpoint").at("post");
  EXPECT_FALSE(take.as_object().contains("summary"));
  EXPECT_EQ(boost::json::serialize(take.at("security")), R"([{"bearer":[]}])");
  EXPECT_EQ(boost::json::serialize(take.at("responses").at("200")),
            R"({"description":"OK","content":{"application/json":{"schema":{"oneOf":[)"
            R"({"$ref":"#/components/schemas/Checkpoint"},{"type":"null"}]}}}})");

  // No builder in this test names Problem, EventEnvelope or Event, yet all three must be present.
  const auto names = keys(doc.at("components").at("schemas"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* n : {"Problem", "EventEnvelope", "Event", "Health", "Project", "UpdateProject", "Checkpoint"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
  // These keys must be the same words the operations' security lists use, bearer and cookie, or
  // those entries would point at no scheme.
  EXPECT_EQ(boost::json::serialize(doc.at("components").at("securitySchemes")),
            R"({"bearer":{"type":"http","scheme":"bearer"},"cookie":{"type":"apiKey","in":"cookie","name":"kelvo_session"}})");
}

// What an operation reads decides the plain-text refusals it lists; what
// its handler refuses itself is a problem document; a status both can give
// lists both media types.
TEST(OpenApiDocument, RefusalsComeFromTheInputsTheRoutersAndTheHandler) {
  RouteTable pub;
  pub.route("/health", {doc_route(Method::Get, "system", "health", [](Operation& o) {
              o.returns<types::Health>().security(Security::None);
            })});
  RouteTable prot;
  prot.route("/sessions/{id}/title", {doc_route(Method::Put, "sessions", "rename", [](Operation& o) {
               // Declares 400 itself while reading the path parameter brings a 400 as text/plain,
               // so that status ends up with both media types.
               o.path("id").body<types::RenameSession>().returns<types::Session>().refuses({400, 404, 500});
             })});
  prot.route("/uploads", {doc_route(Method::Post, "uploads", "upload", [](Operation& o) {
               o.query("name", {{"type", "string"}}, true)
                   .raw_body("application/octet-stream", kelvo::openapi::binary_schema())
                   .returns<types::Upload>();
             })});
  prot.route("/sessions", {doc_route(Method::Get, "sessions", "list", [](Operation& o) {
               o.returns_list<types::Session>();
             })});
  const auto doc = document_with(pub, prot);
  const auto& paths = doc.at("paths");
  // Reduces an operation to its status codes and their media types. The map entry is made before
  // content is looked up, so a response without a body shows as an empty list instead of going
  // missing.
  auto media = [&](const char* path, const char* method) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [code, response] : paths.at(path).at(method).at("responses").as_object()) {
      auto& types = out[std::string(code)];
      if (const auto* content = response.as_object().if_contains("content")) types = keys(*content);
    }
    return out;
  };
  using Media = std::map<std::string, std::vector<std::string>>;
  const std::vector<std::string> problem{"application/problem+json"};
  const std::vector<std::string> text{"text/plain"};
  const std::vector<std::string> both{"application/problem+json", "text/plain"};
  // 413, 415 and 422 come from the JSON body as plain text. 503 has both media types and 507 is a
  // problem document although the builder names neither, so a change to what is added by default
  // shows up here.
  EXPECT_EQ(media("/api/v1/sessions/{id}/title", "put"),
            (Media{{"200", {"application/json"}}, {"400", both}, {"401", problem}, {"403", problem},
                   {"404", problem}, {"413", text}, {"415", text}, {"422", text}, {"500", problem}, {"503", both},
                   {"507", problem}}));
  // Raw bytes: no media type to refuse, nothing to deserialize.
  EXPECT_EQ(media("/api/v1/uploads", "post"),
            (Media{{"200", {"application/json"}}, {"400", text}, {"401", problem}, {"403", problem}, {"413", text},
                   {"503", text}}));
  EXPECT_EQ(media("/api/v1/sessions", "get"),
            (Media{{"200", {"application/json"}}, {"401", problem}, {"403", problem}}));
  EXPECT_EQ(media("/api/v1/health", "get"), (Media{{"200", {"application/json"}}, {"403", problem}}));
  EXPECT_EQ(boost::json::serialize(paths.at("/api/v1/sessions/{id}/title").at("put").at("responses").at("415")),
            R"({"description":"Unsupported Media Type","content":{"text/plain":{"schema":{"type":"string"}}}})");
  // The same document every time: the derived refusals are not added twice.
  EXPECT_EQ(doc, document_with(pub, prot));
}

// A route whose security does not match its router is a fault of the route
// table, not a document to print.
TEST(OpenApiDocument, SecurityMustMatchTheRouter) {
  // The builder sets no security, so the operation keeps the default, BearerOrCookie, which does
  // not fit the public table.
  RouteTable pub;
  pub.route("/open", {doc_route(Method::Get, "system", "open", [](Operation& o) { o.empty(204); })});
  RouteTable prot;
  prot.route("/closed", {doc_route(Method::Get, "system", "closed", [](Operation& o) {
               o.empty(204).security(Security::None);
             })});
  // Each faulty table is paired with an empty one, so the exception can come only from the one
  // mismatched route.
  EXPECT_THROW(document_with(pub, RouteTable{}), std::logic_error);
  EXPECT_THROW(document_with(RouteTable{}, prot), std::logic_error);
}

}  // namespace
}  // namespace kelvo::api::openapi
