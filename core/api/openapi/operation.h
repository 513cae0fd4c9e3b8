// One operation of the API document and the component schemas it names.
//
// Each documented route fills an `Operation` with a small builder (summary,
// parameters, body, responses, security); naming a record as a body or a
// response adds the record's component schema and its own component list
// to the operation's list, so every reference the operation prints resolves
// by construction. Records come from their declarations (`json::schema`,
// `json::referred`); nothing here writes a record's schema by hand.
//
// `to_json` gives the operation in print order: tags, summary, operationId,
// parameters, requestBody, responses (by status code, in byte order),
// security. Every response carries a description, the status's reason
// phrase ("OK", "No Content", "Conflict" …), which OpenAPI requires of each
// response object. A refusal is documented as the server sends it, with
// each media type it can come in (by media type, in byte order): the
// handler's own refusals, declared by its builder (`refuses`), are
// `application/problem+json` problem documents; what reading the declared
// inputs can answer (core/server/extract.h: a path parameter, a query, a
// JSON or a raw body) is added by `to_json` itself as `text/plain`, so an
// operation never lists an input without the refusals that come with it.
// Schemas the builder makes itself (references, lists, optional
// references, plain types) keep the order the document shows them in;
// record schemas are copied as their declarations give them.
//
// Thread: any; values are built on demand and shared with nobody.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api-types/system.h"
#include "core/server/route_doc.h"
#include "json/codec.h"

namespace kelvo::openapi {

// The alternatives an operation admits.
enum class Security {
  BearerOrCookie,  // every protected operation but two
  BearerOnly,      // reserved to the holder of the master token
  None,            // the public liveness probe
};

// The component schemas a record or an operation brings into the document:
// records named in order, possibly repeated; the document keeps each name
// once. A record's schema and its own list are made only when asked for, so
// a record that many operations name is expanded once per document.
class ComponentList {
 public:
  struct Entry {
    std::string_view name;
    boost::json::value (*schema)();
    std::vector<json::NamedSchema> (*referred)();
  };

  template <json::NamedCodec T>
  void add() {
    entries_.push_back({json::Codec<T>::name(), &json::schema<T>, &json::referred<T>});
  }
  void append(const ComponentList& other) {
    entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
  }
  const std::vector<Entry>& entries() const { return entries_; }
  // Each record's (name, schema) pair followed by its own list, in order.
  std::vector<json::NamedSchema> pairs() const;

 private:
  std::vector<Entry> entries_;
};

// Schema forms of operations.
boost::json::object ref_schema(std::string_view component);
boost::json::object type_schema(std::string_view type);  // {"type": …}
// Raw bytes: {"type": "string", "format": "binary"}, the form that both
// validating proxies and client generators read as a byte stream.
boost::json::object binary_schema();

// The reason phrase of an HTTP status, the description of its response.
std::string_view reason_phrase(int status);

class Operation {
 public:
  Operation& summary(std::string text);
  // A required path parameter of type string.
  Operation& path(std::string name);
  // A required path parameter with its own schema.
  Operation& path(std::string name, boost::json::object schema);
  Operation& query(std::string name, boost::json::object schema, bool required,
                   std::optional<std::string> description = std::nullopt);

  // A required JSON body of record T.
  template <json::NamedCodec T>
  Operation& body() {
    components_.add<T>();
    body_ = Body{"application/json", ref_schema(json::Codec<T>::name()), true, true};
    return *this;
  }
  // A JSON body of record T that may be left out: the handler reads it
  // only when the request has a Content-Type.
  template <json::NamedCodec T>
  Operation& optional_body() {
    body<T>();
    body_->required = false;
    return *this;
  }
  // A required body with a schema of its own, read as bytes.
  Operation& raw_body(std::string media_type, boost::json::object schema);

  // A JSON response of record T.
  template <json::NamedCodec T>
  Operation& returns(int status = 200) {
    components_.add<T>();
    return response(status, ref_schema(json::Codec<T>::name()));
  }
  // A JSON response listing records T.
  template <json::NamedCodec T>
  Operation& returns_list(int status = 200) {
    components_.add<T>();
    return response(status, boost::json::object{{"type", "array"}, {"items", ref_schema(json::Codec<T>::name())}});
  }
  // A JSON response of record T or null.
  template <json::NamedCodec T>
  Operation& returns_optional(int status = 200) {
    components_.add<T>();
    boost::json::array alternatives{ref_schema(json::Codec<T>::name()), type_schema("null")};
    return response(status, boost::json::object{{"oneOf", std::move(alternatives)}});
  }
  // A JSON response with a schema of its own.
  Operation& response(int status, boost::json::object schema);
  // A response without a body.
  Operation& empty(int status);
  // A refusal: a `Problem` sent as "application/problem+json".
  Operation& problem(int status);
  // The refusals the handler answers itself, each a `Problem`: its
  // service's failures as `api::err` maps them (400 `invalid`, 404, 409,
  // 503 `unavailable`, 500 for the core's own), or a check of its own.
  Operation& refuses(std::initializer_list<int> statuses);
  // A refusal sent as "text/plain".
  Operation& plain_text(int status);
  // A response whose body is raw bytes of any media type.
  Operation& returns_bytes(int status = 200);

  Operation& security(Security s);
  Security security() const { return security_; }
  // Whether a response of `status` is declared.
  bool declares(int status) const { return responses_.contains(std::to_string(status)); }

  // What the route registration adds.
  void set_ids(std::string tag, std::string operation_id);

  const ComponentList& components() const { return components_; }
  boost::json::object to_json() const;

 private:
  // The operation as built, in print order.
  boost::json::object print() const;
  struct Parameter {
    std::string name;
    std::string in;
    std::optional<std::string> description;
    bool required = true;
    boost::json::object schema;
  };
  struct Body {
    std::string media_type;
    boost::json::object schema;
    bool required = true;
    bool json = false;  // read as JSON into a record, not as bytes
  };
  struct Response {
    int status = 0;
    std::map<std::string, boost::json::object> content;  // by media type; empty: no body
  };
  Response& response_of(int status);

  std::vector<std::string> tags_;
  std::optional<std::string> summary_;
  std::string operation_id_;
  std::vector<Parameter> parameters_;
  std::optional<Body> body_;
  std::map<std::string, Response> responses_;  // by code text
  Security security_ = Security::BearerOrCookie;
  ComponentList components_;
};

// The document entry of a route: its tag and operation id, the builder that
// fills its operation, and its component list taken from that same builder.
server::RouteDoc route_doc(std::string tag, std::string operation_id, void (*fill)(Operation&));

}  // namespace kelvo::openapi
