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

Response Response::websocket(UpgradeTask task) {
  Response r;
  r.status = 101;
  r.upgrade = std::move(task);
  return r;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace kelvo::server
