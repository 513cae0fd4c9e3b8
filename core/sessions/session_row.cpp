/*
 * Rows of the session query become `SessionRow` records here, and records become the byte blocks
 * of `PackedRow`. A row is read through a `ColumnReader`, which holds on to the first failure, so
 * the mapping runs through its columns and checks once before it derives anything. Columns are
 * known only by number, so a select list and its reader change together. `assign` and `unpack`
 * visit the texts through the same two helpers, which keeps writing and reading in one order.
 * Stored texts that do not parse give a default, not an error.
 */
#include "core/sessions/session_row.h"

#include <cassert>
#include <cstring>

#include <boost/describe/members.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include "core/db/db.h"
#include "core/sessions/errors.h"

namespace kelvo::sessions {

// A column's place here is the number `read_session_row` passes: s.id is 0 and s.teammate_id is
// 27. The rowid query appends its column after these, so adding one also moves `kRowidColumn`.
#define KELVO_SESSION_COLUMNS                                                                     \
  "s.id, s.project_id, s.title, s.prompt, s.agent, s.model, s.branch, s.base_ref, "               \
  "s.worktree_path, s.status, s.ports_json, s.last_error, s.unread, s.created_at, s.updated_at, " \
  "p.root_path, p.name, s.hook_token, s.agent_session_id, s.base_commit, s.pr_url, s.mode, "      \
  "s.permission_mode, s.team_id, s.role, s.effort, s.card_id, s.teammate_id"
// An inner join: a session without a matching project gives no row.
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
  // The value lives in `resource` and the resource in `room`, so they are declared in this order
  // and destroyed in reverse. A text that needs more than the room goes on in heap blocks.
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
      // One element that does not fit drops the ports already stored: [80,"x"] ends empty, and so
      // does [80,80.5], as a fraction is neither kind of integer.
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

// Each port is within the range `parse_ports_into` accepts, so the text reads back as the same
// list; no ports give "[]".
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
  using types::SessionKind;
  // The tests ask whether an id is present, not what it holds: an empty text still counts.
  const SessionKind kind = card_id       ? SessionKind::card
                           : team_id     ? SessionKind::team
                           : teammate_id ? SessionKind::lead
                                         : SessionKind::solo;
  return std::string(json::enum_name(kind));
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

  // Once a column has failed, later results are dropped, so the error returned is the first one.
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
  // There are two layers: `v` is empty after a failure, which leaves `out` alone, and `*v` is
  // empty when the column holds no text, which resets it.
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
  // After a failure this gives 0, which `set` may store, so `failure` has to be checked before the
  // fields are used.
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
  // Status, ports and mode are only held as views until the failure check: an empty text that
  // stands for a failure must not turn into idle, no ports or terminal.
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
  // The kind is not a column; it follows from the three ids, which therefore have to be read
  // first.
  c.set(s.kind, session_kind(s.card_id, s.team_id, s.teammate_id));
  return c.changed;
}

// The row starts out fresh, so whether it changed means nothing here and only a failure is passed
// on.
Result<SessionRow> session_from_row(const db::Row& row) {
  SessionRow out;
  if (auto read = read_session_row(row, out); !read) return std::move(read).error();
  return out;
}

namespace {

// A field added to a session row must be packed too.
static_assert(boost::mp11::mp_size<boost::describe::describe_members<types::Session,
                                                                     boost::describe::mod_public>>::value == 27,
              "PackedRow packs every field of types::Session: pack a new one");
// Here the size stands in for a count of fields: a further data member makes the struct larger and
// stops the build.
static_assert(sizeof(SessionRow) ==
                  sizeof(types::Session) + 3 * sizeof(std::string) + 2 * sizeof(std::optional<std::string>),
              "PackedRow packs every field of SessionRow: pack a new one");

// Lengths as 7-bit groups, low first: most texts take one byte for it.
void put_length(std::string& out, std::size_t n) {
  // The high bit says that another byte follows. 300 is written as 0xAC (its low seven bits, 44,
  // with the high bit set) and then 0x02; 0 to 127 take one byte.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Leaves `at` on the byte after the length. It must start on a length written by `put_length`,
// whose last byte ends the loop: 0xAC 0x02 gives 44 + (2 << 7) = 300.
std::size_t get_length(const std::string& in, std::size_t& at) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return n;
  }
}

void put_text(std::string& out, std::string_view text) {
  put_length(out, text.size());
  out.append(text);
}

template <class T>
void put_fixed(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Overwrites bytes that must already exist, which is why `assign` first fills the fixed part with
// zeros.
template <class T>
void set_fixed(std::string& out, std::size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// Copied out rather than read through a pointer, since the fields are not aligned: the present
// bits start at offset 19.
template <class T>
T get_fixed(const std::string& in, std::size_t at) {
  T value;
  std::memcpy(&value, in.data() + at, sizeof(T));
  return value;
}

// The optional texts, in their packed order.
template <class Row, class F>
void each_optional(Row& row, F f) {
  // The place in this list is the text's bit in `present`: model is bit 0, base_commit is bit 10.
  // Sixteen bits leave room for five more.
  auto& s = row.session;
  f(s.model);
  f(s.last_error);
  f(s.pr_url);
  f(s.permission_mode);
  f(s.team_id);
  f(s.role);
  f(s.effort);
  f(s.card_id);
  f(s.teammate_id);
  f(row.agent_session_id);
  f(row.base_commit);
}

// The texts always present after the first three (id, project, checkout),
// in their packed order.
template <class Row, class F>
void each_text(Row& row, F f) {
  auto& s = row.session;
  f(s.title);
  f(s.prompt);
  f(s.agent);
  f(s.branch);
  f(s.base_ref);
  f(s.worktree_path);
  f(row.project_name);
  f(row.hook_token);
  f(s.kind);
}

}  // namespace

// The whole block is built in a scratch string and compared with the one held. Equal fields always
// give equal bytes, so comparing the blocks compares the rows.
bool PackedRow::assign(const SessionRow& row) {
  const types::Session& s = row.session;
  assert(s.processes.empty() && s.services.empty() && !s.setup_status);
  static_assert(kUpdatedAt == kCreatedAt + 8 && kStatusAt == kUpdatedAt + 8 && kPresentAt + 2 == kFixedSize);
  std::uint16_t present = 0;
  int bit = 0;
  // The bit number moves on for absent texts too: with only model and pr_url set, bits 0 and 2
  // make 5.
  each_optional(row, [&](const std::optional<std::string>& text) {
    if (text) present |= static_cast<std::uint16_t>(1u << bit);
    ++bit;
  });
  thread_local std::string packed;
  packed.assign(kFixedSize, '\0');
  set_fixed(packed, kCreatedAt, s.created_at);
  set_fixed(packed, kUpdatedAt, s.updated_at);
  packed[kStatusAt] = static_cast<char>(s.status);
  packed[kModeAt] = static_cast<char>(s.mode);
  packed[kUnreadAt] = static_cast<char>(s.unread ? 1 : 0);
  set_fixed(packed, kPresentAt, present);
  // These three come first because `id`, `project_id` and `root_path` find them by skipping none,
  // one or two texts.
  put_text(packed, s.id);
  put_text(packed, s.project_id);
  put_text(packed, row.root_path);
  each_text(row, [&](const std::string& text) { put_text(packed, text); });
  // An absent text takes no bytes; its bit alone tells it from an empty one, which takes a zero
  // length.
  each_optional(row, [&](const std::optional<std::string>& text) {
    if (text) put_text(packed, *text);
  });
  put_length(packed, s.ports.size());
  for (const std::uint16_t port : s.ports) put_fixed(packed, port);

  if (packed == bytes_) return false;
  // Grown, a string would take twice its room; the rows are kept for long.
  if (packed.size() > bytes_.capacity() || packed.size() < bytes_.capacity() / 2) {
    bytes_ = std::string(packed);
  } else {
    bytes_.assign(packed);
  }
  return true;
}

void PackedRow::unpack(SessionRow& out) const {
  types::Session& s = out.session;
  s.created_at = get_fixed<std::int64_t>(bytes_, kCreatedAt);
  s.updated_at = updated_at();
  s.status = status();
  s.mode = static_cast<types::SessionMode>(bytes_[kModeAt]);
  s.unread = bytes_[kUnreadAt] != 0;
  const auto present = get_fixed<std::uint16_t>(bytes_, kPresentAt);
  std::size_t at = kFixedSize;
  // Each call takes the next text and moves `at` past it, so the calls below must keep the order
  // of `assign`.
  const auto text = [&] {
    const std::size_t n = get_length(bytes_, at);
    const std::string_view view(bytes_.data() + at, n);
    at += n;
    return view;
  };
  s.id.assign(text());
  s.project_id.assign(text());
  out.root_path.assign(text());
  each_text(out, [&](std::string& field) { field.assign(text()); });
  int bit = 0;
  each_optional(out, [&](std::optional<std::string>& field) {
    if (present & (1u << bit++)) {
      const std::string_view value = text();
      if (field) {
        field->assign(value);
      } else {
        field.emplace(value);
      }
    } else {
      field.reset();
    }
  });
  // The ports end the block, two bytes each after their count, so `at` need not move on.
  const std::size_t ports = get_length(bytes_, at);
  s.ports.resize(ports);
  for (std::size_t i = 0; i < ports; ++i) s.ports[i] = get_fixed<std::uint16_t>(bytes_, at + 2 * i);
  // The listing unpacks row after row into one `SessionRow`, which must not keep the previous
  // session's processes, services or setup status.
  s.processes.clear();
  s.services.clear();
  s.setup_status.reset();
}

types::SessionStatus PackedRow::status() const { return static_cast<types::SessionStatus>(bytes_[kStatusAt]); }

std::int64_t PackedRow::updated_at() const { return get_fixed<std::int64_t>(bytes_, kUpdatedAt); }

// The view points into `bytes_`, so it holds only until the row is assigned anew or destroyed.
std::string_view PackedRow::text_at(std::size_t at) const {
  const std::size_t n = get_length(bytes_, at);
  return std::string_view(bytes_.data() + at, n);
}

// A text of 5 bytes whose length is at 21 fills 22 to 26, so the next field starts at 27.
std::size_t PackedRow::after(std::size_t at) const {
  const std::size_t n = get_length(bytes_, at);
  return at + n;
}

Result<void> refuse_archived(const SessionRow& row) {
  if (row.session.status == types::SessionStatus::archived) return session_archived();
  return ok();
}

// The numbers follow the checkpoint listing's own four columns, not the session list above.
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
