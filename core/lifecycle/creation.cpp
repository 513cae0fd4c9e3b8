#include "core/lifecycle/creation.h"

#include <sys/stat.h>

#include <algorithm>

#include <boost/json.hpp>

#include "base/unicode.h"
#include "config/load_repo.h"
#include "core/adapters/registry.h"
#include "core/crypto/random.h"
#include "core/git/branch_name.h"
#include "core/git/git.h"
#include "core/ids/ids.h"
#include "core/ports/ports.h"
#include "core/chat/modes.h"
#include "core/chat/valid_model.h"
#include "core/runtime/operators.h"
#include "core/sessions/detach.h"
#include "core/sessions/errors.h"
#include "core/configs/project_configs.h"
#include "core/lifecycle/setup.h"
#include "core/sessions/sessions.h"
#include "core/settings/settings_service.h"
#include "core/titles/titles.h"
#include "core/sessions/text/slugify.h"
#include "core/sessions/text/title.h"
#include "core/time/clock.h"

namespace kelvo::lifecycle {

using namespace sessions;
namespace trust = configs::trust;

namespace fs = std::filesystem;
using namespace runtime::operators;

namespace {

// Whether something is at `path` (following symbolic links).
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Taken: git has the branch, or a live session's row holds it.
awaitable<Result<bool>> Creation::branch_taken(const git::Git& repo, std::string project_id,
                                               std::string branch) {
  auto claimed = core_->store().branch_claimed(project_id, branch);
  if (!claimed) co_return std::move(claimed).error();
  if (*claimed) co_return true;
  co_return co_await repo.branch_exists(branch);
}

// Taken: something is there, or a live session's row holds it.
Result<bool> Creation::folder_taken(const fs::path& worktree) {
  if (something_at(worktree)) return true;
  return core_->store().worktree_claimed(lossy_utf8(worktree.string()));
}

awaitable<Result<types::Session>> Creation::create(
    types::CreateSession request, std::string owner,
    std::optional<std::pair<std::string, std::string>> team, Claim claim) {
  // Project: its row; the file is read once, below.
  auto project_found = core_->configs().project_row(request.project_id);
  if (!project_found) co_return std::move(project_found).error();
  const ProjectRow project = std::move(*project_found);

  // Configuration and settings. The file as loaded decides the branch
  // prefix and the port count; only its trusted view offers custom agents.
  std::string root = project.root_path;
  const configs::ConfigCache::Loaded reading = co_await core_->configs().cache().load(std::move(root));
  const configs::Reading& loaded = *reading;
  const types::Settings user = settings_->settings();
  // The trusted view of the same reading of the file.
  const config::RepoConfig trusted = core_->configs().trusted_view(project.id, loaded);
  const auto adapters = adapters::registry(trusted.agents);
  const auto offered = [&](std::string_view id) { return adapters::find_adapter(adapters, id) != nullptr; };

  // Agent.
  std::string agent;
  if (request.agent) {
    agent = *request.agent;
  } else if (project.default_agent) {
    agent = *project.default_agent;
  } else if (offered(user.default_agent)) {
    agent = user.default_agent;
  } else {
    agent = "claude-code";
  }
  if (!offered(agent)) co_return Error::invalid("unknown agent " + agent);
  const adapters::AgentAdapter& adapter = *adapters::find_adapter(adapters, agent);
  const adapters::Capabilities can = adapter.capabilities();
  // Refused before anything is made: stored, the session would fail at
  // every start.
  if (const auto limit = adapter.prompt_limit(); limit && request.prompt.size() > *limit) {
    co_return Error::invalid("the prompt is too long for " + agent + ": at most " + std::to_string(*limit) + " bytes");
  }

  // Model.
  std::optional<std::string> model;
  if (request.model && !is_blank(*request.model)) {
    if (!chat::valid_model(agent, *request.model)) {
      co_return Error::invalid(*request.model + " isn't a model " + agent + " knows");
    }
    model = *request.model;
  } else if (auto it = user.models.find(agent);
             it != user.models.end() && !is_blank(it->second) && chat::valid_model(agent, it->second)) {
    model = it->second;
  }

  // Effort: a requested value is checked as setting it later is, so that
  // a value nothing takes is refused instead of stored as none; the user's
  // default, checked when it was set, gives none if it no longer holds.
  std::optional<std::string> effort;
  if (request.effort && !request.effort->empty()) {
    if (!chat::is_effort(*request.effort)) co_return Error::invalid("unknown effort " + *request.effort);
    effort = *request.effort;
  } else if (!user.effort.empty() && chat::is_effort(user.effort)) {
    effort = user.effort;
  }

  // Title, slug and branch prefix.
  std::string title;
  if (request.title && !is_blank(*request.title)) {
    title = *request.title;
  } else if (std::string derived = title_from_prompt(request.prompt); !derived.empty()) {
    title = std::move(derived);
  } else {
    title = "New session";
  }
  std::string slug = slugify(title, 40);
  if (slug.empty()) slug = "session";
  const std::string prefix =
      loaded.config.project.branch_prefix ? *loaded.config.project.branch_prefix : user.branch_prefix;

  // Branch. The prefix may come from a file nobody approved: the name is
  // checked before it gets anywhere near git.
  const git::Git main_checkout(core_->git_program(), project.root_path);
  const std::string candidate = prefix + slug;
  if (!git::valid_branch_name(candidate)) co_return Error::invalid(candidate + " is not a valid branch name");
  const std::string base_ref = request.base ? *request.base : project.base_branch();
  // git takes its arguments as C strings: a NUL would cut the name it
  // resolves short of the one stored.
  if (base_ref.find('\0') != std::string::npos) co_return Error::invalid("base must not contain a NUL character");
  // No commit has a name git cannot be given; the request's text is not
  // echoed, as it is too long to read.
  if (base_ref.size() > git::kMaxRevisionBytes) {
    co_return Error::invalid("base is longer than git takes (" + std::to_string(git::kMaxRevisionBytes) + " bytes)");
  }

  // Branch and folder are chosen and the row stored under one lock, and a
  // name a live session's row holds counts as taken even before its setup
  // makes it: creations at the same moment get "-2", "-3", ... as
  // creations one after the other do, never each other's branch or folder.
  auto naming = co_await core_->names_lock().lock();

  // Base. Its query runs beside the first branch query; a fault of the
  // branch is still the one reported first.
  auto [taken_first, base_commit] =
      co_await (branch_taken(main_checkout, project.id, candidate) && main_checkout.rev_parse(base_ref));
  if (!taken_first) co_return std::move(taken_first).error();
  std::string branch = candidate;
  if (*taken_first) {
    for (int n = 2;; ++n) {
      if (n >= 1000) co_return Error::invalid("too many branches named " + candidate);
      branch = candidate + "-" + std::to_string(n);
      auto taken_next = co_await branch_taken(main_checkout, project.id, branch);
      if (!taken_next) co_return std::move(taken_next).error();
      if (!*taken_next) break;
    }
  }
  if (!base_commit) co_return std::move(base_commit).error().context("base " + base_ref + " not found");

  // Worktree folder, independent of the branch name.
  const std::string project_tail =
      project.id.size() >= 6 ? project.id.substr(project.id.size() - 6) : project.id;
  const fs::path project_dir =
      core_->data_dir() / "worktrees" / (slugify(project.name, 30) + "-" + project_tail);
  fs::path worktree = project_dir / slug;
  for (int n = 2;; ++n) {
    auto taken_now = folder_taken(worktree);
    if (!taken_now) co_return std::move(taken_now).error();
    if (!*taken_now) break;
    worktree = project_dir / (slug + "-" + std::to_string(n));
  }

  // Identity.
  const std::string id = new_id();
  const std::size_t port_count =
      loaded.config.ports.extra ? 1 + std::min<std::size_t>(*loaded.config.ports.extra, 9) : 10;
  auto token = crypto::random_token();
  if (!token) co_return std::move(token).error();
  const std::int64_t now = now_ms();

  // Mode: the request names it as text, exactly.
  const bool chats = can.chat != adapters::ChatRun::none;
  types::SessionMode mode = chats ? types::SessionMode::chat : types::SessionMode::terminal;
  if (request.mode) {
    const auto named = json::enum_from_name<types::SessionMode>(*request.mode);
    if (!named) co_return Error::invalid("unknown mode " + *request.mode);
    if (*named == types::SessionMode::chat && !chats) {
      co_return Error::invalid(agent + " supports only terminal mode");
    }
    mode = *named;
  }

  // Permission mode (stored for terminal sessions too).
  std::optional<std::string> permission_mode;
  if (request.permission_mode) {
    if (!chat::is_permission_mode(*request.permission_mode)) {
      co_return Error::invalid("unknown permission mode " + *request.permission_mode);
    }
    permission_mode = *request.permission_mode;
  } else if (chat::is_permission_mode(user.permission_mode)) {
    permission_mode = user.permission_mode;
  }

  // Row.
  {
    NewSessionRow stored;
    stored.id = id;
    stored.project_id = project.id;
    stored.owner = owner;
    stored.title = title;
    stored.slug = slug;
    stored.prompt = request.prompt;
    stored.agent = agent;
    stored.model = model;
    stored.branch = branch;
    stored.base_ref = base_ref;
    stored.base_commit = *base_commit;
    stored.worktree_path = lossy_utf8(worktree.string());
    stored.hook_token = *token;
    stored.created_at = now;
    stored.mode = std::string(json::enum_name(mode));
    stored.permission_mode = permission_mode;
    if (team) {
      stored.team_id = team->first;
      stored.role = team->second;
    }
    stored.effort = effort;
    if (auto inserted = core_->store().insert(stored); !inserted) co_return std::move(inserted).error();
  }
  // The row now holds both names.
  naming.unlock();

  // Ports. Nothing was published yet, so a failure here takes the
  // row back out instead of leaving a session that will never be set up.
  auto undo = [&] {
    (void)ports::release(core_->db(), id);
    core_->store().remove(id);
  };
  auto leased = ports::allocate(core_->db(), id, port_count);
  if (!leased) {
    undo();
    co_return std::move(leased).error();
  }
  if (auto updated = core_->store().set_ports(id, *leased); !updated) {
    undo();
    co_return std::move(updated).error();
  }

  // Claimed by its work before anybody sees it; unclaimed, it stays
  // archived and is never set up.
  if (claim && !claim(id)) {
    (void)ports::release(core_->db(), id);
    core_->publish(id);
    co_return core_->get(id);
  }

  // Record and publish.
  boost::json::object created;
  created["agent"] = agent;
  created["prompt"] = request.prompt;
  core_->record_event(id, "created", created);
  core_->publish(id);

  // AI title.
  if (user.ai_titles && can.titles && (!request.title || is_blank(*request.title))) {
    titles_->generate_title_later(id);
  }

  // Setup runs on its own; nobody waits for it.
  spawn_detached(core_->tasks(), setup_, setup_->setup_and_launch(id, project.root_path), "session setup");

  co_return core_->get(id);
}

}  // namespace kelvo::lifecycle
