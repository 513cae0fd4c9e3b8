/*
 * Builds the usual kinds of Response from a default one, filling in only what each needs: a
 * content type with an owned or shared body, or an upgrade task.
 */
#include "core/server/response.h"

namespace kelvo::server {
namespace {

Response with_body(std::uint16_t status, std::string content_type, std::string body) {
  Response r = Response::empty(status);
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace

Response Response::empty(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(std::uint16_t status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(std::uint16_t status, std::string body) {
  return with_body(status, "application/json", std::move(body));
}

Response Response::json(std::uint16_t status, std::shared_ptr<const PageString> body) {
  Response r = Response::empty(status);
  r.headers.add("content-type", "application/json");
  // Only the pointer is moved in; the document itself is not copied.
  r.shared_body = std::move(body);
  return r;
}

Response Response::websocket(UpgradeTask task) {
  Response r;
  // The server upgrades only when the status is 101 and the task is set, so the two belong
  // together.
  r.status = 101;
  r.upgrade = std::move(task);
  return r;
}

}  // namespace kelvo::server
