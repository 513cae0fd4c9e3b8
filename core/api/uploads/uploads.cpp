#include "core/api/uploads/handlers.h"

#include <filesystem>
#include <optional>
#include <string>

#include "core/api/reply.h"
#include "core/runtime/task.h"
#include "core/server/extract.h"
#include "core/server/media_type.h"
#include "core/uploads/upload_store.h"
#include "core/uploads/uploads.h"

namespace kelvo::api::uploads {

awaitable<Response> upload(State state, Request& req) {
  // The query first: a request without a name is refused before its body
  // is taken.
  std::string name;
  std::optional<std::string> project;
  server::Query query;
  query.required("name", name).optional("project", project);
  if (auto rejected = query.read(req)) co_return std::move(*rejected);
  // The bytes as they arrive, whatever the Content-Type says.
  auto bytes = co_await server::raw_body(req);
  if (!bytes) co_return std::move(bytes).rejection();
  auto saved = state.services->uploads->save_upload(std::move(project), name, *bytes);
  if (!saved) co_return err(std::move(saved).error());
  co_return json_ok(*saved);
}

awaitable<Response> get_upload(State state, Request& req) {
  auto id = server::path_param(req, "id");
  if (!id) co_return std::move(id).rejection();
  auto name = server::path_param(req, "name");
  if (!name) co_return std::move(name).rejection();
  // Why a file cannot be served is nobody's business but ours: a missing
  // and an unreadable file answer alike.
  // The read is named outside the co_await: GCC 12 mishandles a capturing
  // temporary inside the co_await expression.
  auto read = [store = state.services->uploads, id = *id, name = *name] { return store->read_upload(id, name); };
  std::optional<std::string> bytes = co_await runtime::spawn_blocking(read);
  if (!bytes) co_return err(Error::not_found("upload"));

  Response r = Response::empty(200);
  r.headers.add("content-type", std::string(server::media_type(*name)));
  r.headers.add("cache-control", "private, max-age=86400");
  // The file is the user's, not the core's: served from the core's own
  // origin it must never run as one of its pages.
  for (const auto& [header, value] : ::kelvo::uploads::upload_safety_headers(*name)) {
    r.headers.add(header, value);
  }
  r.body = std::move(*bytes);
  co_return r;
}

}  // namespace kelvo::api::uploads
