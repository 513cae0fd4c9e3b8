// The API-document entry that a documented route is registered with.
//
// The served routes and the printed API document come from the same
// registration, so they cannot disagree. The document itself is built
// elsewhere; the router only carries these entries and never reads them.
#pragma once

#include <functional>
#include <string>

namespace kelvo::openapi {
class Operation;      // one operation of the API document
class ComponentList;  // the component schemas an operation names
}  // namespace kelvo::openapi

namespace kelvo::server {

struct RouteDoc {
  std::string tag;           // e.g. "sessions"
  std::string operation_id;  // the last component of the handler's name
  // Fills the operation (summary, parameters, body, responses, security).
  // Empty until the document of this operation is written.
  std::function<void(openapi::Operation&)> operation;
  // Adds the component schemas the operation names.
  std::function<void(openapi::ComponentList&)> components;
};

}  // namespace kelvo::server
