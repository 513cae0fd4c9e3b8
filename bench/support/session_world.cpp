/*
 * Builds a committed git repository, a database and the services over it, then registers the
 * repository as a project. The order matters: the identity must be set before the commit, and
 * `fill` must write at least one file, or the commit fails and the constructor throws.
 */
#include "bench/support/session_world.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/runtime/task.h"
#include "testing/support/git_identity.h"

namespace kelvo::bench {

SessionWorld::SessionWorld(const std::function<void(const std::filesystem::path& repo)>& fill) {
  testing::use_test_git_identity();
  ::setenv("SHELL", "/bin/sh", 1);
  std::filesystem::create_directories(repo);
  std::filesystem::create_directories(data / "logs");
  fill(repo);
  const std::string commit = "cd '" + repo.string() + "' && git init -q -b main && git add -A && git commit -qm first";
  if (std::system(commit.c_str()) != 0) throw std::runtime_error("cannot make the benchmark repository");
  db.emplace(std::move(db::Db::open(data / "kelvo.db").value()));
  svc = app::make_services(rt, *db, data, bus, "true");
  project = runtime::block_on(rt, svc->projects->add_project(repo.string(), "", false)).value();
}

SessionWorld::~SessionWorld() {
  // Runs before the members are destroyed, while the services still exist.
  if (svc) svc->sessions->procs().shutdown();
}

}  // namespace kelvo::bench
