// What the session benchmarks stand on: a session service on a private
// folder, and one project on a real git repository.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/app/all_services.h"
#include "core/app/services.h"
#include "core/db/db.h"
#include "core/events/event_bus.h"
#include "core/runtime/runtime.h"
#include "testing/support/temp_dir.h"

namespace kelvo::bench {

struct SessionWorld {
  // `fill` writes the repository's files, which become its first commit.
  // Sessions run the shell agent under /bin/sh.
  explicit SessionWorld(const std::function<void(const std::filesystem::path& repo)>& fill);
  ~SessionWorld();
  SessionWorld(const SessionWorld&) = delete;
  SessionWorld& operator=(const SessionWorld&) = delete;

  testing::TempDir dir;
  const std::filesystem::path tmp = dir.path();
  const std::filesystem::path repo = tmp / "repo";
  const std::filesystem::path data = tmp / "data";
  runtime::Runtime rt{runtime::Runtime::Options{.io_threads = 2}};
  std::optional<db::Db> db;
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>();
  std::shared_ptr<const app::Services> svc;
  types::Project project;
};

}  // namespace kelvo::bench
