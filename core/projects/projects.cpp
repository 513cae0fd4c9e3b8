#include "core/projects/projects.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "base/path_text.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "core/adapters/registry.h"
#include "core/events/event_bus.h"
#include "core/git/branch_name.h"
#include "core/git/git.h"
#include "core/git/git_version.h"
#include "core/ids/ids.h"
#include "core/sessions/committer.h"
#include "core/sessions/errors.h"
#include "core/configs/project_configs.h"
#include "core/sessions/sessions.h"
#include "core/sessions/text/expand_home.h"
#include "core/time/clock.h"

namespace kelvo::projects {

using namespace sessions;
namespace trust = configs::trust;

namespace fs = std::filesystem;

namespace {

types::ConfigDiagnostic diagnostic_of(const config::Diagnostic& d) {
  types::ConfigDiagnostic out;
  out.line = d.line;
  out.column = d.column;
  out.message = d.message;
  out.severity = d.severity == config::Severity::Error ? "error" : "warning";
  return out;
}

}  // namespace

awaitable<Result<types::Project>> Projects::add_project(std::string path, std::string owner, bool init) {
  if (auto text = check_path_text(path); !text) co_return std::move(text).error();
  // Git version, on every registration.
  const git::Git here(core_->git_program(), ".");
  std::vector<std::string> version_args{"--version"};
  auto version_out = co_await here.run(std::move(version_args));
  if (!version_out) co_return std::move(version_out).error();
  const auto version = git::parse_version(version_out->out);
  if (!version) co_return Error::invalid("unrecognised `git --version` output");
  const auto [major, minor] = *version;
  if (!git::supported_version(major, minor)) {
    co_return Error::invalid("git " + std::to_string(major) + "." + std::to_string(minor) +
                             " is too old; Kelvo needs git 2.38 or newer");
  }

  const fs::path folder = expand_home(trim_white_space(path));
  const git::Git in_folder(core_->git_program(), folder);
  // Before anything is made or committed in it.
  if (auto apart = apart_from_data(folder, core_->data_dir()); !apart) co_return std::move(apart).error();
  if (init) {
    if (auto home = sessions::home_dir()) {
      if (auto apart = init_apart_from_home(folder, *home); !apart) co_return std::move(apart).error();
    }
  }

  auto top = co_await in_folder.common_dir();
  if (init && !top) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      co_return Error::invalid(folder.string() + " is not a folder");
    }
    // Only where a repository is to be made: one the user keeps there
    // already (their editor's settings) is registered as any other.
    if (auto home = sessions::home_dir()) {
      if (auto apart = init_apart_from_hidden_home(folder, *home); !apart) co_return std::move(apart).error();
    }
    if (auto enterable = git::check_enterable(folder); !enterable) co_return std::move(enterable).error();
    std::vector<std::vector<std::string>> steps{
        {"init", "-q", "-b", "main"},
        {"add", "-A"},
        as_kelvo(kKelvoCommitterEmail, {"commit", "-q", "--allow-empty", "-m", "Start with Kelvo"}),
    };
    for (auto& step : steps) {
      auto done = co_await in_folder.run(std::move(step));
      if (!done) co_return std::move(done).error();
    }
    top = co_await in_folder.common_dir();
  }
  if (!top) co_return std::move(top).error();
  // Every later step names the folder by the stored text: a folder whose
  // name that text cannot hold could never be reached again.
  if (!is_valid_utf8(top->string())) {
    co_return Error::invalid("the repository path is not valid UTF-8: " + lossy_utf8(top->string()));
  }
  const std::string root = top->string();
  // The main checkout of a folder that passed may still hold the data folder.
  if (auto apart = apart_from_data(*top, core_->data_dir()); !apart) co_return std::move(apart).error();

  std::optional<std::string> existing;
  {
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    auto found = conn->query_row("SELECT id FROM project WHERE root_path = ?1", {db::Value(root)},
                                 [](const db::Row& r) { return r.text(0); });
    if (!found) co_return std::move(found).error();
    existing = std::move(*found);
    if (existing) {
      auto revived = conn->execute("UPDATE project SET archived_at = NULL WHERE id = ?1", {db::Value(*existing)});
      if (!revived) co_return std::move(revived).error();
    }
  }
  if (existing) co_return project(*existing);

  std::string file_root = root;
  const configs::ConfigCache::Loaded reading = co_await core_->configs().cache().load(std::move(file_root));
  const config::RepoConfig& cfg = reading->config;
  std::string name;
  if (cfg.project.name) {
    name = *cfg.project.name;
  } else if (const fs::path last = fs::path(root).filename(); !last.empty()) {
    name = lossy_utf8(last.string());
  } else {
    name = "project";
  }

  // The file's base branch is a value nobody approved: it must at least
  // be a branch name before it is stored and later handed to git.
  const git::Git repo(core_->git_program(), root);
  std::string base;
  if (cfg.project.base_branch) {
    if (!git::valid_branch_name(*cfg.project.base_branch)) {
      co_return Error::invalid("project.base_branch " + *cfg.project.base_branch +
                               " in kelvo.toml is not a valid branch name");
    }
    base = *cfg.project.base_branch;
  } else {
    std::vector<std::string> remote_head{"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"};
    std::vector<std::string> local_head{"symbolic-ref", "--quiet", "--short", "HEAD"};
    if (auto r = co_await repo.run(std::move(remote_head));
        r && git::trimmed(r->out).starts_with("origin/")) {
      base = std::string(git::trimmed(r->out).substr(7));
    } else if (auto h = co_await repo.run(std::move(local_head)); h && !git::trimmed(h->out).empty()) {
      base = std::string(git::trimmed(h->out));
    } else if (co_await repo.branch_exists("main")) {
      base = "main";
    } else if (co_await repo.branch_exists("master")) {
      base = "master";
    } else {
      co_return Error::invalid("cannot determine the default branch; set project.base_branch in kelvo.toml");
    }
  }

  const std::string id = new_id();
  {
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    auto inserted = conn->execute(
        "INSERT INTO project(id, owner_ref, name, root_path, default_base_branch, default_agent, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {db::Value(id), db::Value(owner), db::Value(name), db::Value(root), db::Value(base),
         db::Value(cfg.project.default_agent), db::Value(now_ms())});
    if (!inserted) co_return std::move(inserted).error();
  }

  core_->events().publish(types::ProjectsChangedEvent{});
  co_return project(id);
}

types::Project Projects::project_of(ProjectRow row) {
  const configs::ConfigCache::Loaded reading = core_->configs().cache().get(row.root_path);
  const configs::Reading& loaded = *reading;
  types::Project p;
  p.id = std::move(row.id);
  p.name = std::move(row.name);
  p.root_path = std::move(row.root_path);
  p.default_base_branch = row.base_branch();
  p.default_agent = std::move(row.default_agent);
  p.created_at = row.created_at;
  for (const auto& d : loaded.diagnostics) p.config_diagnostics.push_back(diagnostic_of(d));
  p.has_config = loaded.exists;
  // The trust state of this same reading of the file.
  p.trust = std::string(trust::state_name(core_->configs().trust_state_of(p.id, loaded)));
  return p;
}

Result<std::vector<types::Project>> Projects::projects() {
  Result<std::vector<ProjectRow>> rows = [&]() -> Result<std::vector<ProjectRow>> {
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    std::string sql = "SELECT ";
    sql += configs::kProjectColumns;
    sql += " FROM project WHERE archived_at IS NULL ORDER BY name COLLATE NOCASE";
    return conn->query(sql, {}, configs::project_from_row);
  }();
  if (!rows) return std::move(rows).error();

  std::vector<types::Project> out;
  out.reserve(rows->size());
  for (ProjectRow& row : *rows) out.push_back(project_of(std::move(row)));
  return out;
}

Result<types::Project> Projects::project(std::string_view id) {
  // Only this project's row and file: every other project's file is none of
  // this call's business.
  auto row = core_->configs().project_row(id);
  if (!row) return std::move(row).error();
  return project_of(std::move(*row));
}

awaitable<Result<types::Project>> Projects::update_project(std::string id, types::UpdateProject update) {
  auto found = project(id);
  if (!found) co_return std::move(found).error();
  if (update.name && is_blank(*update.name)) co_return Error::invalid("a project needs a name");
  if (update.default_base_branch && !is_blank(*update.default_base_branch)) {
    const std::string branch(trim_white_space(*update.default_base_branch));
    // Checked as a session start would take it: a name git cannot be
    // given, or one naming no commit, would fail every later start.
    if (branch.find('\0') != std::string::npos) {
      co_return Error::invalid("default_base_branch must not contain a NUL character");
    }
    if (branch.size() > git::kMaxRevisionBytes) {
      co_return Error::invalid("default_base_branch is longer than git takes (" +
                               std::to_string(git::kMaxRevisionBytes) + " bytes)");
    }
    const git::Git repo(core_->git_program(), found->root_path);
    auto commit = co_await repo.rev_parse(branch);
    if (!commit) co_return Error::invalid("branch " + branch + " not found in " + found->root_path);
  }
  // A default no adapter of the project offers would fail every start that
  // names no agent.
  if (update.default_agent && !is_blank(*update.default_agent)) {
    const std::string agent(trim_white_space(*update.default_agent));
    const config::RepoConfig trusted = core_->configs().current_trusted(found->id, found->root_path);
    if (!adapters::find_adapter(adapters::registry(trusted.agents), agent)) {
      co_return Error::invalid("unknown agent " + agent);
    }
  }
  {
    auto conn = core_->db().lock();
    if (!conn) co_return std::move(conn).error();
    // All or nothing: a failure half-way must not leave half a change.
    auto tx = conn->transaction();
    if (!tx) co_return std::move(tx).error();
    if (update.name) {
      auto done = conn->execute("UPDATE project SET name = ?1 WHERE id = ?2",
                                {db::Value(trim_white_space(*update.name)), db::Value(id)});
      if (!done) co_return std::move(done).error();
    }
    if (update.default_base_branch && !is_blank(*update.default_base_branch)) {
      auto done = conn->execute("UPDATE project SET default_base_branch = ?1 WHERE id = ?2",
                                {db::Value(trim_white_space(*update.default_base_branch)), db::Value(id)});
      if (!done) co_return std::move(done).error();
    }
    if (update.default_agent) {
      const std::string_view agent = trim_white_space(*update.default_agent);
      auto done = conn->execute(
          "UPDATE project SET default_agent = ?1 WHERE id = ?2",
          {agent.empty() ? db::Value(std::nullopt) : db::Value(agent), db::Value(id)});
      if (!done) co_return std::move(done).error();
    }
    if (auto committed = tx->commit(); !committed) co_return std::move(committed).error();
  }
  core_->events().publish(types::ProjectsChangedEvent{});
  co_return project(id);
}

}  // namespace kelvo::projects
