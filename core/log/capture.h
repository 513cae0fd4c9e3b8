// Captures log events in memory while alive, whatever the filter and whether
// or not a sink is installed. For tests:
//
//   log::Capture logs;
//   do_something();
//   EXPECT_EQ(logs.with_message("applied db migration").size(), 15);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.h"

namespace kelvo::log {

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // values as text

  // The value of field `name`, if present.
  std::optional<std::string> field(std::string_view name) const;
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  std::vector<Record> with_message(std::string_view message) const;

  struct Buffer;

 private:
  std::shared_ptr<Buffer> buffer_;
};

}  // namespace kelvo::log
