// Who is calling: the principal check attaches one to every request of the
// protected API, and handlers that are reserved to the desktop app or the
// command line look at it.
#pragma once

#include <string>
#include <variant>

namespace kelvo::auth {

struct Principal {
  // The holder of the master token (the desktop shell, the local CLI).
  struct Local {};
  // A browser logged in with a one-time code: the id of its device token.
  struct Device {
    std::string id;
  };

  std::variant<Local, Device> who;

  static Principal local() { return Principal{Local{}}; }
  static Principal device(std::string id) { return Principal{Device{std::move(id)}}; }

  bool is_local() const { return std::holds_alternative<Local>(who); }
  // The device token's row id; null for the master-token holder.
  const std::string* device_id() const {
    auto* d = std::get_if<Device>(&who);
    return d ? &d->id : nullptr;
  }
};

}  // namespace kelvo::auth
