// The success answers every handler here gives: a record as compact JSON,
// or a status without body.
#pragma once

#include <cstdint>

#include "core/server/response.h"
#include "json/codec.h"

namespace kelvo::api::sessions {

// 200 with `value` as compact JSON ("application/json").
template <class T>
server::Response json_ok(const T& value) {
  return server::Response::json(200, json::to_string(value));
}

// A status with neither body nor content type (204, 202).
inline server::Response no_body(std::uint16_t status) { return server::Response::empty(status); }

}  // namespace kelvo::api::sessions
