#include "core/api/openapi/document.h"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api-types/event.h"
#include "api-types/system.h"
#include "core/api/openapi/operation.h"
#include "core/app/version.h"
#include "core/server/problem.h"

namespace kelvo::api::openapi {

namespace {

using kelvo::openapi::ComponentList;
using kelvo::openapi::Operation;

// Method slots of a path item, in print order.
constexpr std::array<std::pair<server::Method, const char*>, 8> kSlots = {{
    {server::Method::Get, "get"},
    {server::Method::Put, "put"},
    {server::Method::Post, "post"},
    {server::Method::Delete, "delete"},
    {server::Method::Options, "options"},
    {server::Method::Head, "head"},
    {server::Method::Patch, "patch"},
    {server::Method::Trace, "trace"},
}};

using PathItem = std::array<std::optional<boost::json::object>, kSlots.size()>;

std::optional<std::size_t> slot_of(server::Method m) {
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    if (kSlots[i].first == m) return i;
  }
  return std::nullopt;
}

struct RouterDoc {
  std::map<std::string, PathItem> paths;
  ComponentList components;
};

// Which of the two routers a route is on.
enum class Access { Public, Protected };

RouterDoc collect(const RouteTable& routes, Access access) {
  RouterDoc doc;
  for (const auto& route : routes.routes()) {
    for (const auto& m : route.methods) {
      if (!m.doc) continue;
      Operation op;
      if (m.doc->operation) m.doc->operation(op);
      op.set_ids(m.doc->tag, m.doc->operation_id);
      // The refusals of the layers around the routes (core/router.cpp): the
      // host and origin check before every route, and on the protected
      // router the principal check, which the operation's security names.
      if ((access == Access::Protected) != (op.security() != kelvo::openapi::Security::None)) {
        throw std::logic_error("the security of " + m.doc->operation_id + " does not match its router");
      }
      op.problem(403);
      if (access == Access::Protected) op.problem(401);
      // The core's own failure may be one of its storage, answered with its
      // cause (core/server/problem.h): a full disk, the database locked.
      if (op.declares(500)) {
        op.problem(503);
        op.problem(507);
      }
      const auto slot = slot_of(m.method);
      if (!slot) continue;
      auto& item = doc.paths[route.path];
      if (item[*slot]) continue;  // an occupied slot keeps its operation
      item[*slot] = op.to_json();
      doc.components.append(op.components());
      if (m.doc->components) m.doc->components(doc.components);
    }
  }
  return doc;
}

// Record schemas print with their members in byte order at every depth;
// arrays (`required`, `enum`, `oneOf`) keep their order.
boost::json::value sorted(const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    std::map<std::string_view, const boost::json::value*> members;
    for (const auto& kv : *o) members[kv.key()] = &kv.value();
    boost::json::object out;
    for (const auto& [key, value] : members) out[key] = sorted(*value);
    return out;
  }
  if (const auto* a = v.if_array()) {
    boost::json::array out;
    for (const auto& e : *a) out.push_back(sorted(e));
    return out;
  }
  return v;
}

boost::json::object security_scheme_bearer() { return {{"type", "http"}, {"scheme", "bearer"}}; }

boost::json::object security_scheme_cookie() {
  return {{"type", "apiKey"}, {"in", "cookie"}, {"name", "kelvo_session"}};
}

}  // namespace

std::string nest(std::string_view prefix, std::string_view path) {
  if (path.empty()) path = "/";
  if (prefix.ends_with('/')) {
    while (path.starts_with('/')) path.remove_prefix(1);
    return std::string(prefix) + std::string(path);
  }
  if (path == "/") return std::string(prefix);
  return std::string(prefix) + std::string(path);
}

boost::json::value document_with(const RouteTable& public_routes, const RouteTable& protected_routes) {
  // The root's own components come first; a router's copy of one of them
  // does not replace it.
  std::map<std::string, boost::json::value> schemas;
  {
    // Its `type` is one of the core's problem types, listed so that a
    // client (or a validating proxy) knows them all.
    boost::json::value problem = json::schema<types::Problem>();
    boost::json::array known;
    for (std::string& t : server::problem_types()) known.emplace_back(std::move(t));
    problem.as_object()["properties"].as_object()["type"].as_object()["enum"] = std::move(known);
    schemas["Problem"] = std::move(problem);
    for (auto& n : json::referred<types::EventEnvelope>()) schemas[n.name] = std::move(n.schema);
    schemas["EventEnvelope"] = json::schema<types::EventEnvelope>();
    for (auto& n : json::referred<types::Event>()) schemas[n.name] = std::move(n.schema);
    schemas["Event"] = json::schema<types::Event>();
  }

  RouterDoc merged = collect(public_routes, Access::Public);
  RouterDoc more = collect(protected_routes, Access::Protected);
  for (auto& [path, item] : more.paths) {
    auto& have = merged.paths[path];
    for (std::size_t i = 0; i < item.size(); ++i) {
      if (!have[i] && item[i]) have[i] = std::move(item[i]);
    }
  }
  merged.components.append(more.components);
  // Every name carries the same schema wherever it is named: a record is
  // expanded the first time it is met, and a name already present (the
  // root's first) keeps its schema.
  std::set<std::string_view> expanded;
  for (const auto& e : merged.components.entries()) {
    if (!expanded.insert(e.name).second) continue;
    if (!schemas.contains(std::string(e.name))) schemas.emplace(std::string(e.name), e.schema());
    for (auto& n : e.referred()) schemas.emplace(std::move(n.name), std::move(n.schema));
  }

  const std::string prefix = nest("/api/v1", "/");
  std::map<std::string, PathItem> nested;
  for (auto& [path, item] : merged.paths) nested[nest(prefix, path)] = std::move(item);

  boost::json::object paths;
  for (auto& [path, item] : nested) {
    boost::json::object methods;
    for (std::size_t i = 0; i < item.size(); ++i) {
      if (item[i]) methods[kSlots[i].second] = std::move(*item[i]);
    }
    paths[path] = std::move(methods);
  }

  boost::json::object license;
  license["name"] = kLicenseName;
  license["identifier"] = kLicenseIdentifier;
  boost::json::object info;
  info["title"] = "Kelvo Core API";
  info["description"] = "Local/remote API of a Kelvo core. Everything the UI does goes through it.";
  info["license"] = std::move(license);
  info["version"] = app::kVersion;

  boost::json::object component_schemas;
  for (auto& [name, schema] : schemas) component_schemas[name] = sorted(schema);
  boost::json::object security_schemes;
  security_schemes["bearer"] = security_scheme_bearer();
  security_schemes["cookie"] = security_scheme_cookie();
  boost::json::object components;
  components["schemas"] = std::move(component_schemas);
  components["securitySchemes"] = std::move(security_schemes);

  boost::json::object doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = std::move(info);
  doc["paths"] = std::move(paths);
  doc["components"] = std::move(components);
  return doc;
}

boost::json::value document() { return document_with(public_router(), protected_router()); }

}  // namespace kelvo::api::openapi
