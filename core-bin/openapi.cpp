#include "core-bin/openapi.h"

#include <algorithm>
#include <cctype>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/api/routes.h"
#include "core/app/version.h"

namespace kelvo::corebin {

namespace {

void add_routes(boost::json::object& paths, const api::RouteTable& router) {
  for (const auto& route : router.routes()) {
    for (const auto& m : route.methods) {
      if (!m.doc) continue;
      std::string method(server::method_name(m.method));
      std::transform(method.begin(), method.end(), method.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      boost::json::object op;
      op["tags"] = boost::json::array{boost::json::string(m.doc->tag)};
      op["operationId"] = m.doc->operation_id;
      auto& item = paths["/api/v1" + route.path];
      if (!item.is_object()) item = boost::json::object();
      item.as_object()[method] = std::move(op);
    }
  }
}

}  // namespace

boost::json::value openapi_document() {
  boost::json::object info;
  info["title"] = "Kelvo core API";
  info["version"] = app::kVersion;
  boost::json::object paths;
  add_routes(paths, api::public_router());
  add_routes(paths, api::protected_router());
  boost::json::object doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = std::move(info);
  doc["paths"] = std::move(paths);
  return doc;
}

}  // namespace kelvo::corebin
