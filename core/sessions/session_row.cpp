#include "core/sessions/session_row.h"

#include <boost/json.hpp>

#include "core/db/db.h"

namespace kelvo::sessions {

#define KELVO_SESSION_COLUMNS                                                                     \
  "s.id, s.project_id, s.title, s.prompt, s.agent, s.model, s.branch, s.base_ref, "               \
  "s.worktree_path, s.status, s.ports_json, s.last_error, s.unread, s.created_at, s.updated_at, " \
  "p.root_path, p.name, s.hook_token, s.agent_session_id, s.base_commit, s.pr_url, s.mode, "      \
  "s.permission_mode, s.team_id, s.role, s.effort, s.card_id, s.teammate_id"
#define KELVO_SESSION_FROM " FROM session s JOIN project p ON p.id = s.project_id"

const std::string_view kSessionSelect = "SELECT " KELVO_SESSION_COLUMNS KELVO_SESSION_FROM;
const std::string_view kSessionSelectWithRowid = "SELECT " KELVO_SESSION_COLUMNS ", s.rowid" KELVO_SESSION_FROM;

#undef KELVO_SESSION_COLUMNS
#undef KELVO_SESSION_FROM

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

void parse_ports_into(std::string_view text, std::vector<std::uint16_t>& ports) {
  ports.clear();
  // A stored list is a few numbers: parsed in room on the stack, so that
  // reading thousands of rows allocates nothing for them.
  unsigned char room[1024];
  boost::json::monotonic_resource resource(room, sizeof room);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec, &resource);
  if (ec || !v.is_array()) return;
  for (const auto& element : v.get_array()) {
    std::int64_t n;
    if (element.is_int64()) {
      n = element.get_int64();
    } else if (element.is_uint64() && element.get_uint64() <= 65535) {
      n = static_cast<std::int64_t>(element.get_uint64());
    } else {
      ports.clear();
      return;
    }
    if (n < 0 || n > 65535) {
      ports.clear();
      return;
    }
    ports.push_back(static_cast<std::uint16_t>(n));
  }
}

std::vector<std::uint16_t> parse_ports(std::string_view text) {
  std::vector<std::uint16_t> ports;
  parse_ports_into(text, ports);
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

// Reads the columns of one row, keeping the first failure. Texts go into
// strings that already exist: assigning keeps a string's room, so a row
// read again with the same texts allocates nothing. Notes whether any
// field it set held something else.
struct ColumnReader {
  const db::Row& row;
  std::optional<Error> failure;
  bool changed = false;

  template <class T>
  std::optional<T> got(Result<T> r) {
    if (failure) return std::nullopt;
    if (!r) {
      failure = std::move(r).error();
      return std::nullopt;
    }
    return std::move(*r);
  }
  std::string_view view(int i) { return got(row.text_view(i)).value_or(std::string_view()); }
  void text(int i, std::string& out) {
    auto v = got(row.text_view(i));
    if (!v || out == *v) return;
    out.assign(*v);
    changed = true;
  }
  void opt(int i, std::optional<std::string>& out) {
    auto v = got(row.optional_text_view(i));
    if (!v) return;
    if (!*v) {
      changed = changed || out.has_value();
      out.reset();
    } else if (out) {
      if (*out == **v) return;
      out->assign(**v);
      changed = true;
    } else {
      out.emplace(**v);
      changed = true;
    }
  }
  template <class T>
  void set(T& out, T value) {
    if (out == value) return;
    out = std::move(value);
    changed = true;
  }
  std::int64_t int64(int i) { return got(row.int64(i)).value_or(0); }
};

}  // namespace

Result<bool> read_session_row(const db::Row& row, SessionRow& out) {
  types::Session& s = out.session;
  ColumnReader c{row, std::nullopt};
  c.text(0, s.id);
  c.text(1, s.project_id);
  c.text(2, s.title);
  c.text(3, s.prompt);
  c.text(4, s.agent);
  c.opt(5, s.model);
  c.text(6, s.branch);
  c.text(7, s.base_ref);
  c.text(8, s.worktree_path);
  const std::string_view status = c.view(9);
  const std::string_view ports = c.view(10);
  c.opt(11, s.last_error);
  const std::int64_t unread = c.int64(12);
  c.set(s.created_at, c.int64(13));
  c.set(s.updated_at, c.int64(14));
  c.text(15, out.root_path);
  c.text(16, out.project_name);
  c.text(17, out.hook_token);
  c.opt(18, out.agent_session_id);
  c.opt(19, out.base_commit);
  c.opt(20, s.pr_url);
  const std::string_view mode = c.view(21);
  c.opt(22, s.permission_mode);
  c.opt(23, s.team_id);
  c.opt(24, s.role);
  c.opt(25, s.effort);
  c.opt(26, s.card_id);
  c.opt(27, s.teammate_id);
  if (c.failure) return std::move(*c.failure);

  c.set(s.status, parse_status(status));
  // Any text but "chat" (such as the "interactive" of old rows) is a terminal session.
  c.set(s.mode, json::enum_from_name<types::SessionMode>(mode).value_or(types::SessionMode::terminal));
  // Parsed beside the list held, which keeps its room.
  thread_local std::vector<std::uint16_t> parsed;
  parse_ports_into(ports, parsed);
  if (parsed != s.ports) {
    s.ports.assign(parsed.begin(), parsed.end());
    c.changed = true;
  }
  c.set(s.unread, unread != 0);
  c.set(s.kind, session_kind(s.card_id, s.team_id, s.teammate_id));
  return c.changed;
}

Result<SessionRow> session_from_row(const db::Row& row) {
  SessionRow out;
  if (auto read = read_session_row(row, out); !read) return std::move(read).error();
  return out;
}

Result<types::Checkpoint> checkpoint_from_row(const db::Row& row) {
  types::Checkpoint out;
  ColumnReader c{row, std::nullopt};
  out.seq = c.int64(0);
  c.text(1, out.commit);
  c.text(2, out.label);
  out.created_at = c.int64(3);
  if (c.failure) return std::move(*c.failure);
  return out;
}

}  // namespace kelvo::sessions
