/*
 * Gathers the parts of one OpenAPI operation and prints them as JSON. Setters store parameters, a
 * body, answers by status and the records they name; those that declare an answer share
 * `response_of`, so one status can collect several media types. The document assembly runs a
 * builder, adds the ids and the outer refusals, and then calls `to_json`, which adds the input
 * refusals to a copy and prints that.
 */
#include "core/api/openapi/operation.h"

#include <boost/json/array.hpp>

#include "core/server/extract.h"

namespace kelvo::openapi {

namespace {

// Gives the nesting OpenAPI asks for, `{media_type: {"schema": ...}}`, with a single media type.
// Answers may have several, so `print` builds theirs itself.
boost::json::object json_content(std::string_view media_type, boost::json::object schema) {
  boost::json::object media;
  media["schema"] = std::move(schema);
  boost::json::object content;
  content[media_type] = std::move(media);
  return content;
}

// The empty array asks for no scopes. The scheme name has to match a key under `securitySchemes`
// in the document, which are `bearer` and `cookie`.
boost::json::object requirement(std::string_view scheme) {
  boost::json::object r;
  r[scheme] = boost::json::array();
  return r;
}

}  // namespace

// Lists each entry's own schema, followed by the ones it refers to. Repeated names are not dropped
// here: a record that two entries refer to appears twice.
std::vector<json::NamedSchema> ComponentList::pairs() const {
  std::vector<json::NamedSchema> out;
  for (const auto& e : entries_) {
    out.push_back({std::string(e.name), e.schema()});
    for (auto& n : e.referred()) out.push_back(std::move(n));
  }
  return out;
}

// "Problem" gives `#/components/schemas/Problem`. This only points at the record; the caller must
// also add it to the components, or the reference leads nowhere.
boost::json::object ref_schema(std::string_view component) {
  return {{"$ref", "#/components/schemas/" + std::string(component)}};
}

boost::json::object type_schema(std::string_view type) { return {{"type", type}}; }

boost::json::object binary_schema() { return {{"type", "string"}, {"format", "binary"}}; }

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    // OpenAPI requires a description on every response, so a status without a phrase here still
    // prints one.
    default: return "Response";
  }
}

Operation& Operation::summary(std::string text) {
  summary_ = std::move(text);
  return *this;
}

Operation& Operation::path(std::string name) { return path(std::move(name), type_schema("string")); }

Operation& Operation::path(std::string name, boost::json::object schema) {
  // OpenAPI demands `required: true` for path parameters, so callers get no choice.
  parameters_.push_back({std::move(name), "path", std::nullopt, true, std::move(schema)});
  return *this;
}

Operation& Operation::query(std::string name, boost::json::object schema, bool required,
                            std::optional<std::string> description) {
  parameters_.push_back({std::move(name), "query", std::move(description), required, std::move(schema)});
  return *this;
}

Operation& Operation::raw_body(std::string media_type, boost::json::object schema) {
  // An operation has at most one body; a later call replaces the earlier one.
  body_ = Body{std::move(media_type), std::move(schema)};
  return *this;
}

Operation::Response& Operation::response_of(int status) {
  // The entry is created on first use and found again afterwards. `problem(400)` followed by
  // `plain_text(400)` therefore gives one 400 answer with two media types, while repeating the
  // same media type replaces its schema.
  Response& r = responses_[std::to_string(status)];
  r.status = status;
  return r;
}

Operation& Operation::response(int status, boost::json::object schema) {
  response_of(status).content["application/json"] = std::move(schema);
  return *this;
}

Operation& Operation::empty(int status) {
  // Called for its effect alone: the status now has an entry, and with no content added `print`
  // writes just the description.
  response_of(status);
  return *this;
}

Operation& Operation::problem(int status) {
  // Registered together with the reference below so that it resolves. Repeats do not matter to the
  // document, which expands each name once.
  components_.add<types::Problem>();
  response_of(status).content["application/problem+json"] = ref_schema(json::Codec<types::Problem>::name());
  return *this;
}

Operation& Operation::refuses(std::initializer_list<int> statuses) {
  for (int status : statuses) problem(status);
  return *this;
}

Operation& Operation::plain_text(int status) {
  response_of(status).content["text/plain"] = type_schema("string");
  return *this;
}

Operation& Operation::returns_bytes(int status) {
  response_of(status).content["*/*"] = binary_schema();
  return *this;
}

Operation& Operation::security(Security s) {
  security_ = s;
  return *this;
}

void Operation::set_ids(std::string tag, std::string operation_id) {
  // Tags accumulate while the id is replaced, so a second call would leave two tags.
  tags_.push_back(std::move(tag));
  operation_id_ = std::move(operation_id);
}

boost::json::object Operation::to_json() const {
  // What reading the declared inputs can answer, on a copy: building the
  // document twice gives the same operation.
  Operation self = *this;
  // Adds only the `text/plain` form, so a status the builder also declared as a problem keeps its
  // `application/problem+json` form beside it.
  auto read_refusals = [&self](const auto& statuses) {
    for (int status : statuses) self.plain_text(status);
  };
  // The loop reads this operation while the copy changes. Two path parameters add the same
  // statuses twice, which land on the same entries.
  for (const auto& p : parameters_) {
    if (p.in == "path") read_refusals(server::kPathRefusals);
    if (p.in == "query") read_refusals(server::kQueryRefusals);
  }
  if (body_) body_->json ? read_refusals(server::kJsonBodyRefusals) : read_refusals(server::kRawBodyRefusals);
  return self.print();
}

// Members are inserted in the order they should print: a Boost.JSON object keeps insertion order,
// and the document sorts only the component schemas, not the operations.
boost::json::object Operation::print() const {
  boost::json::object op;
  boost::json::array tags;
  for (const auto& t : tags_) tags.emplace_back(t);
  op["tags"] = std::move(tags);
  if (summary_) op["summary"] = *summary_;
  op["operationId"] = operation_id_;
  // Without parameters the member is left out instead of printed as an empty array; the summary
  // and the request body are likewise optional.
  if (!parameters_.empty()) {
    boost::json::array params;
    for (const auto& p : parameters_) {
      boost::json::object o;
      o["name"] = p.name;
      o["in"] = p.in;
      if (p.description) o["description"] = *p.description;
      o["required"] = p.required;
      o["schema"] = p.schema;
      params.emplace_back(std::move(o));
    }
    op["parameters"] = std::move(params);
  }
  if (body_) {
    boost::json::object body;
    body["content"] = json_content(body_->media_type, body_->schema);
    body["required"] = body_->required;
    op["requestBody"] = std::move(body);
  }
  boost::json::object responses;
  for (const auto& [code, response] : responses_) {
    boost::json::object r;
    r["description"] = reason_phrase(response.status);
    if (!response.content.empty()) {
      boost::json::object content;
      for (const auto& [media_type, schema] : response.content) {
        content[media_type] = boost::json::object{{"schema", schema}};
      }
      r["content"] = std::move(content);
    }
    responses[code] = std::move(r);
  }
  op["responses"] = std::move(responses);
  switch (security_) {
    case Security::BearerOrCookie:
      // Separate array elements are alternatives, so either credential is enough. Both names
      // inside one object would demand both at once.
      op["security"] = boost::json::array{requirement("bearer"), requirement("cookie")};
      break;
    case Security::BearerOnly:
      op["security"] = boost::json::array{requirement("bearer")};
      break;
    // The document sets no security at its root, so leaving the member out means that no
    // credential is required.
    case Security::None:
      break;
  }
  return op;
}

// Keeps the builder without calling it; `collect` runs it on a fresh `Operation` whenever the
// document is assembled. A null `fill` leaves `operation` empty, which `collect` tests for before
// the call.
server::RouteDoc route_doc(std::string tag, std::string operation_id, void (*fill)(Operation&)) {
  server::RouteDoc doc{std::move(tag), std::move(operation_id), {}, {}};
  // The builder names the records itself (`Operation::components`), so the
  // entry needs no separate component list.
  if (fill) doc.operation = fill;
  return doc;
}

}  // namespace kelvo::openapi
