#include "core-bin/openapi.h"

#include <boost/json/object.hpp>

#include "core/app/version.h"

namespace kelvo::corebin {

boost::json::value openapi_document() {
  boost::json::object info;
  info["title"] = "Kelvo core API";
  info["version"] = app::kVersion;
  boost::json::object doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = std::move(info);
  doc["paths"] = boost::json::object();
  return doc;
}

}  // namespace kelvo::corebin
