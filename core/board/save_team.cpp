// The team save: `[team]` of kelvo.toml, the photos under `.kelvo/team`,
// AGENTS.md's team block and the managed `.claude/agents` files, then the
// roster. Every check comes before the first write, so a refused save
// leaves the repository and the teammate rows as they were.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "api-types/event.h"
#include "base/path_text.h"
#include "base/path_within.h"
#include "base/quoted.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "config/load_repo.h"
#include "config/read_text_file.h"
#include "config/set_team.h"
#include "config/write_repo_file.h"
#include "core/board/agent_files.h"
#include "core/board/board.h"
#include "core/board/member_id.h"
#include "core/chat/valid_model.h"
#include "core/configs/project_configs.h"
#include "core/db/db.h"
#include "core/events/event_bus.h"
#include "core/git/safe_relative.h"
#include "core/log/log.h"
#include "core/runtime/task.h"
#include "core/sessions/sessions.h"
#include "core/teams/teams.h"

namespace kelvo::board {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kelvo_core::sessions::board";
constexpr std::size_t kMaxTeammates = 12;

// A member after its checks: what kelvo.toml and the files get.
struct Checked {
  config::TeamMemberConfig config;  // photo still the request's text
  std::optional<std::string> teammate_id;
};

// What the file job needs to know of the repository before writing.
struct Before {
  std::optional<std::string> text;  // kelvo.toml; nothing when missing
};

// kelvo.toml as the save starts from it. Only a missing file is empty
// text; a link out of the root or any other failure refuses the save.
Result<Before> read_config(const fs::path& root) {
  const fs::path file = root / "kelvo.toml";
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(file, ec))) {
    const fs::path target = fs::weakly_canonical(file, ec);
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec || !path_within(target, canonical_root)) return Error::invalid("kelvo.toml leads outside the repository");
  }
  auto text = config::read_text_file(file);
  if (text) return Before{std::move(*text)};
  if (text.error().is_not_found()) return Before{};
  return Error::invalid("cannot read " + file.string() + ": " + text.error().message());
}

// The bytes of an uploaded photo: a regular file, opened without following
// a link.
Result<std::string> read_upload(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Error(config::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(config::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Error::invalid("the photo must be an uploaded file");
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(config::os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The extension of an uploaded photo's name: after its last dot, lower-
// cased, unless the only dot is first; "png" without one.
std::string photo_extension(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "png";
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Resolves one member's photo. An uploaded file (the path names the
// uploads folder) must really be one: its canonical path inside the
// canonical uploads folder, a regular file, not a link; it is copied to
// `.kelvo/team/{id}.{ext}`; a copy that cannot be made (a `.kelvo` that
// leads out of the repository, say) fails the save, since the member would
// otherwise lose the photo the caller just gave. A repository path is kept
// when it is safe and names a regular file inside the root. Anything else
// is dropped.
Result<std::optional<std::string>> resolve_photo(const fs::path& root, const fs::path& uploads,
                                                 const std::string& id, const std::string& photo) {
  const fs::path given(photo);
  std::error_code ec;
  if (given.is_absolute()) {
    if (!path_within(given.lexically_normal(), uploads.lexically_normal()) && !path_within(given, uploads)) {
      return std::optional<std::string>{};
    }
    const fs::path canonical_uploads = fs::canonical(uploads, ec);
    const fs::path real = ec ? fs::path() : fs::canonical(given, ec);
    if (ec || !path_within(real, canonical_uploads) || real == canonical_uploads ||
        fs::is_symlink(fs::symlink_status(given, ec)))
      return Error::invalid("the photo must be an uploaded file");
    auto bytes = read_upload(real);
    if (!bytes) return std::move(bytes).error();
    const std::string copy = ".kelvo/team/" + id + "." + photo_extension(given);
    auto written = config::write_repo_file(root, copy, *bytes);
    if (!written) return std::move(written).error();
    return std::optional<std::string>{copy};
  }
  auto relative = git::safe_relative(photo);
  if (!relative) return std::optional<std::string>{};
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::optional<std::string>{};
  const fs::path real = fs::canonical(root / *relative, ec);
  if (ec || !path_within(real, canonical_root) || !fs::is_regular_file(real, ec)) return std::optional<std::string>{};
  return std::optional<std::string>{photo};
}

// Whether `relative` (a folder) is a link that leads outside the root.
bool leads_outside(const fs::path& root, const fs::path& relative) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  fs::path here = root;
  for (const auto& part : relative) {
    here /= part;
    if (!fs::is_symlink(fs::symlink_status(here, ec))) continue;
    const fs::path target = fs::weakly_canonical(here, ec);
    if (ec || !path_within(target, canonical_root)) return true;
  }
  return false;
}

// AGENTS.md, the members' subagent files, then the stale managed files.
// The first failure ends the work.
Result<void> write_companions(const fs::path& root, const std::vector<agent_files::MemberFile>& members) {
  using namespace agent_files;
  {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(root / "AGENTS.md", ec)))
      return Error::invalid("AGENTS.md is a link");
    auto old = config::read_text_file(root / "AGENTS.md");
    if (!old && !old.error().is_not_found())
      return Error(std::move(old).error()).context("cannot read AGENTS.md");
    const std::string text = old ? std::move(*old) : std::string();
    if (auto next = agents_md_text(text, team_block(members))) {
      auto written = config::write_repo_file(root, "AGENTS.md", *next);
      if (!written) return written;
    }
  }

  const fs::path folder = ".claude/agents";
  if (leads_outside(root, folder)) return Error::invalid(".claude/agents leads outside the repository");
  std::set<std::string> written;
  for (const auto& m : members) {
    const fs::path relative = folder / (m.id + ".md");
    std::error_code ec;
    const auto status = fs::symlink_status(root / relative, ec);
    if (fs::exists(status)) {
      // A link or anything that does not read as text is the user's.
      if (fs::is_symlink(status)) continue;
      auto text = config::read_text_file(root / relative);
      if (!text || text->find(kManagedMarker) == std::string::npos) continue;
    }
    auto w = config::write_repo_file(root, relative, subagent_file(m));
    if (!w) return w;
    written.insert(relative.filename().string());
  }

  std::error_code ec;
  fs::create_directories(root / folder, ec);
  if (ec) return Error(ec.message());
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(root / folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() != ".md" || written.count(p.filename().string())) continue;
    std::error_code sec;
    if (!fs::is_regular_file(fs::symlink_status(p, sec))) continue;
    auto text = config::read_text_file(p);
    if (text && text->find(kManagedMarker) != std::string::npos) stale.push_back(p);
  }
  if (ec) return Error(ec.message());
  for (const auto& p : stale)
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Error(config::os_error_text(errno));
  return ok();
}

}  // namespace

awaitable<Result<void>> BoardService::save_team(std::string project_id, types::SaveTeam request,
                                                std::string owner) {
  auto lock = roster_lock(project_id);
  auto guard = co_await lock->lock();
  co_return co_await save_team_locked(project_id, std::move(request), owner);
}

awaitable<Result<void>> BoardService::save_team_locked(const std::string& project_id, types::SaveTeam request,
                                                       const std::string& owner) {
  auto& members = request.members;
  if (members.empty()) co_return Error::invalid("a team needs at least one teammate");
  if (members.size() > kMaxTeammates) co_return Error::invalid("a team has at most 12 teammates");
  const auto templates = teams::role_templates();
  auto project = core_->configs().project_row(project_id);
  if (!project) co_return std::move(project).error();
  const std::string root_text = project->root_path;
  const fs::path root(root_text);

  // Every member is checked and keyed before anything is written.
  std::vector<Checked> checked;
  std::vector<std::string> ids;
  for (auto& m : members) {
    const std::string name(trim_white_space(m.name));
    if (name.empty()) co_return Error::invalid("every teammate needs a name");
    if (!teams::find_role(templates, m.role))
      co_return Error::invalid("unknown role " + quoted_text(m.role));
    if (m.model && !m.model->empty()) {
      const std::string agent = m.agent.value_or("claude-code");
      if (!chat::valid_model(agent, *m.model))
        co_return Error::invalid(quoted_text(*m.model) + " isn't a model " + agent + " knows");
    }
    auto id = unique_member_id(member_id(m.id, name), ids);
    ids.push_back(id);
    auto given = [](std::optional<std::string>& v) -> std::optional<std::string> {
      if (!v || config::is_blank(*v)) return std::nullopt;
      return std::move(v);
    };
    std::optional<std::string> photo;
    if (m.photo && !config::is_blank(*m.photo)) {
      if (auto text = check_path_text(*m.photo); !text) co_return std::move(text).error();
      photo = std::string(trim_white_space(*m.photo));
    }
    checked.push_back(Checked{.config = {.id = std::move(id),
                                         .name = name,
                                         .role = m.role,
                                         .strengths = given(m.strengths),
                                         .agent = given(m.agent),
                                         .model = given(m.model),
                                         .photo = std::move(photo)},
                              .teammate_id = m.teammate_id});
  }

  // kelvo.toml as it is, the photos, the new text and its write: one job.
  struct Written {
    std::optional<std::string> old_text;
    std::vector<config::TeamMemberConfig> configs;
  };
  auto write_config = [root, uploads = core_->data_dir() / "uploads",
                       checked]() mutable -> Result<Written> {
    auto before = read_config(root);
    if (!before) return std::move(before).error();
    Written out{.old_text = std::move(before->text)};
    for (auto& c : checked) {
      if (c.config.photo) {
        auto photo = resolve_photo(root, uploads, c.config.id, *c.config.photo);
        if (!photo) return std::move(photo).error();
        c.config.photo = std::move(*photo);
      }
      out.configs.push_back(std::move(c.config));
    }
    auto text = config::set_team(out.old_text.value_or(""), out.configs);
    if (!text) return Error::invalid("kelvo.toml: " + text.error().message());
    if (config::parse_repo(*text).has_error()) return Error::invalid("couldn't write a valid kelvo.toml");
    // Refusals (a link) are the caller's to mend; file-system failures stay
    // Internal as the writer gives them.
    auto written = config::write_repo_file(root, "kelvo.toml", *text);
    if (!written) return std::move(written).error();
    return out;
  };
  auto written = co_await runtime::spawn_blocking(write_config);
  if (!written) co_return std::move(written).error();
  core_->configs().cache().drop(root_text);

  // The re-keys, all or none, only now that kelvo.toml holds the new ids.
  auto rekey = [&]() -> Result<void> {
    if (std::none_of(checked.begin(), checked.end(), [](const auto& c) { return c.teammate_id.has_value(); }))
      return ok();
    auto conn = core_->db().lock();
    if (!conn) return std::move(conn).error();
    auto tx = conn->transaction();
    if (!tx) return std::move(tx).error();
    for (std::size_t i = 0; i < checked.size(); ++i) {
      if (!checked[i].teammate_id) continue;
      auto updated = conn->execute("UPDATE teammate SET config_key = ?1 WHERE id = ?2 AND project_id = ?3",
                                   {db::Value(written->configs[i].id), db::Value(*checked[i].teammate_id),
                                    db::Value(project_id)});
      if (!updated) return std::move(updated).error();
    }
    return tx->commit();
  };
  if (auto keyed = rekey(); !keyed) {
    auto restore = [root, old = written->old_text]() -> Result<void> {
      if (old) return config::write_repo_file(root, "kelvo.toml", *old);
      if (::unlink((root / "kelvo.toml").c_str()) != 0 && errno != ENOENT)
        return Error(config::os_error_text(errno));
      return ok();
    };
    auto restored = co_await runtime::spawn_blocking(restore);
    core_->configs().cache().drop(root_text);
    if (!restored)
      log::warn(kTarget, "couldn't restore kelvo.toml",
                {{"project", project_id}, {"error", restored.error().message()}});
    co_return std::move(keyed).error();
  }

  // The companion files, best effort.
  std::vector<std::string> roles;
  for (const auto& c : written->configs) roles.push_back(c.role);
  const bool engineering = agent_files::has_engineers(roles);
  std::vector<agent_files::MemberFile> files;
  for (const auto& c : written->configs) {
    const types::RoleTemplate* role = teams::find_role(templates, c.role);
    files.push_back(agent_files::MemberFile{.id = c.id,
                                            .name = agent_files::plain_text(c.name),
                                            .role = c.role,
                                            .title = agent_files::role_title(c.role, templates, engineering),
                                            .strengths = agent_files::normalised_strengths(c.strengths),
                                            .role_template = role,
                                            .agent = c.agent,
                                            .model = c.model});
  }
  auto companions = [root, files = std::move(files)] { return write_companions(root, files); };
  auto done = co_await runtime::spawn_blocking(companions);
  if (!done)
    log::warn(kTarget, "couldn't write AGENTS.md or .claude/agents",
              {{"project", project_id}, {"error", log::long_form(done.error())}});

  auto synced = co_await sync_roster_locked(project_id, owner);
  if (!synced) co_return std::move(synced).error();
  core_->events().publish(types::ProjectsChangedEvent{});
  board_changed(project_id);
  // A Ready card nobody could take may have a teammate for it now.
  peers_->dispatch_later(project_id);
  co_return ok();
}

}  // namespace kelvo::board
