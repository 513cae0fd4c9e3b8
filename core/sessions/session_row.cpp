#include "core/sessions/session_row.h"

#include <boost/json.hpp>

#include "core/db/db.h"

namespace kelvo::sessions {

const std::string_view kSessionSelect =
    "SELECT s.id, s.project_id, s.title, s.prompt, s.agent, s.model, s.branch, s.base_ref, "
    "s.worktree_path, s.status, s.ports_json, s.last_error, s.unread, s.created_at, s.updated_at, "
    "p.root_path, p.name, s.hook_token, s.agent_session_id, s.base_commit, s.pr_url, s.mode, "
    "s.permission_mode, s.team_id, s.role, s.effort, s.card_id, s.teammate_id "
    "FROM session s JOIN project p ON p.id = s.project_id";

types::SessionStatus parse_status(std::string_view text) {
  using S = types::SessionStatus;
  if (text == "setting_up") return S::setting_up;
  if (text == "running") return S::running;
  if (text == "waiting_for_input") return S::waiting_for_input;
  if (text == "error") return S::error;
  if (text == "reviewing") return S::reviewing;
  if (text == "merged") return S::merged;
  if (text == "archived") return S::archived;
  return S::idle;
}

std::string_view status_text(types::SessionStatus status) {
  using S = types::SessionStatus;
  switch (status) {
    case S::setting_up: return "setting_up";
    case S::running: return "running";
    case S::waiting_for_input: return "waiting_for_input";
    case S::idle: return "idle";
    case S::error: return "error";
    case S::reviewing: return "reviewing";
    case S::merged: return "merged";
    case S::archived: return "archived";
  }
  return "idle";
}

std::vector<std::uint16_t> parse_ports(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return {};
  std::vector<std::uint16_t> ports;
  for (const auto& element : v.get_array()) {
    std::int64_t n;
    if (element.is_int64()) {
      n = element.get_int64();
    } else if (element.is_uint64() && element.get_uint64() <= 65535) {
      n = static_cast<std::int64_t>(element.get_uint64());
    } else {
      return {};
    }
    if (n < 0 || n > 65535) return {};
    ports.push_back(static_cast<std::uint16_t>(n));
  }
  return ports;
}

std::string ports_json(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ports[i]);
  }
  out += ']';
  return out;
}

std::string session_kind(const std::optional<std::string>& card_id, const std::optional<std::string>& team_id,
                         const std::optional<std::string>& teammate_id) {
  if (card_id) return "card";
  if (team_id) return "team";
  if (teammate_id) return "lead";
  return "solo";
}

namespace {

// Reads column `i` into `out`, keeping the first failure.
template <class T, class Read>
bool take(Read read, T& out, std::optional<Error>& failure) {
  if (failure) return false;
  auto r = read();
  if (!r) {
    failure = std::move(r).error();
    return false;
  }
  out = std::move(*r);
  return true;
}

}  // namespace

Result<SessionRow> session_from_row(const db::Row& row) {
  SessionRow out;
  types::Session& s = out.session;
  std::optional<Error> failure;
  std::string status;
  std::string ports;
  std::string mode;
  std::int64_t unread = 0;
  const auto text = [&](int i, std::string& v) { take([&] { return row.text(i); }, v, failure); };
  const auto opt = [&](int i, std::optional<std::string>& v) {
    take([&] { return row.optional_text(i); }, v, failure);
  };
  const auto int64 = [&](int i, std::int64_t& v) { take([&] { return row.int64(i); }, v, failure); };

  text(0, s.id);
  text(1, s.project_id);
  text(2, s.title);
  text(3, s.prompt);
  text(4, s.agent);
  opt(5, s.model);
  text(6, s.branch);
  text(7, s.base_ref);
  text(8, s.worktree_path);
  text(9, status);
  text(10, ports);
  opt(11, s.last_error);
  int64(12, unread);
  int64(13, s.created_at);
  int64(14, s.updated_at);
  text(15, out.root_path);
  text(16, out.project_name);
  text(17, out.hook_token);
  opt(18, out.agent_session_id);
  opt(19, out.base_commit);
  opt(20, s.pr_url);
  text(21, mode);
  opt(22, s.permission_mode);
  opt(23, s.team_id);
  opt(24, s.role);
  opt(25, s.effort);
  opt(26, s.card_id);
  opt(27, s.teammate_id);
  if (failure) return std::move(*failure);

  s.status = parse_status(status);
  // Any text but "chat" (such as the "interactive" of old rows) is a terminal session.
  s.mode = json::enum_from_name<types::SessionMode>(mode).value_or(types::SessionMode::terminal);
  s.ports = parse_ports(ports);
  s.unread = unread != 0;
  s.kind = session_kind(s.card_id, s.team_id, s.teammate_id);
  return out;
}

Result<types::Checkpoint> checkpoint_from_row(const db::Row& row) {
  types::Checkpoint out;
  std::optional<Error> failure;
  take([&] { return row.int64(0); }, out.seq, failure);
  take([&] { return row.text(1); }, out.commit, failure);
  take([&] { return row.text(2); }, out.label, failure);
  take([&] { return row.int64(3); }, out.created_at, failure);
  if (failure) return std::move(*failure);
  return out;
}

}  // namespace kelvo::sessions
