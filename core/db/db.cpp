#include "core/db/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The pre-update hook is declared only with this set; Debian's library is
// built with it.
#define SQLITE_ENABLE_PREUPDATE_HOOK
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/os_error.h"
#include "core/db/migrations.h"
#include "core/log/log.h"

namespace kelvo::db {

namespace detail {

struct Shared {
  ~Shared() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    if (db) sqlite3_close_v2(db);
  }
  sqlite3* db = nullptr;
  std::mutex mutex;
  bool poisoned = false;  // guarded by `mutex`
  // Prepared statements by SQL text, reset after each use. The texts are the
  // fixed strings of the code, so the cache stays small. Looked up by
  // `string_view`, so that running a cached statement copies no text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache;

  // What SQLite's update hook reported; it runs inside a statement, so
  // under `mutex` like everything else here.
  std::uint64_t reported = 0;             // guarded by `mutex`: every row write reported
  std::vector<std::string> journaled;     // guarded by `mutex`: the tables whose rows are kept
  struct Entry {
    std::uint64_t number;  // its place among the reports (`reported` once counted)
    RowWrite write;
  };
  std::vector<Entry> journal;             // guarded by `mutex`: oldest first
  std::uint64_t forgotten = 0;            // guarded by `mutex`: reports up to this one are gone
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "kelvo_core::db";

// What SQLite reports (the file locked by another process, the disk full or
// read-only, a damaged file ...) is the core's failure, never the caller's:
// marked internal, so that the API answers it as such and logs it; a full
// disk and a lock held by another program are marked as that fault, which
// the answer names.
Error sqlite_error(sqlite3* db, const char* message = nullptr) {
  Error error = Error::internal(message ? message : sqlite3_errmsg(db));
  const int code = sqlite3_errcode(db) & 0xff;
  if (code == SQLITE_FULL || (code == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC)) {
    error.because(Fault::disk_full);
  } else if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
    error.because(Fault::locked);
  }
  return error;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

Result<void> bind_all(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
  int count = sqlite3_bind_parameter_count(stmt);
  if (static_cast<int>(params.size()) != count) {
    return Error::internal("the statement has " + std::to_string(count) + " parameters, " +
                           std::to_string(params.size()) + " were given");
  }
  for (int i = 0; i < count; ++i) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return sqlite3_bind_null(stmt, i + 1);
          } else if constexpr (std::is_same_v<V, std::int64_t>) {
            return sqlite3_bind_int64(stmt, i + 1, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return sqlite3_bind_double(stmt, i + 1, v);
          } else {
            return sqlite3_bind_text64(stmt, i + 1, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        params[i].storage());
    if (rc != SQLITE_OK) return sqlite_error(db);
  }
  return ok();
}

}  // namespace

// ---- The journal of written rows ----

namespace {

// Past this many kept writes the older half goes: a reader that fell so
// far behind reads everything again.
constexpr std::size_t kJournalRoom = 4096;

// SQLite's pre-update hook, which tells every row a statement changes:
// those a REPLACE conflict deletes, the old and new rowid of an update
// that moves a row, every row of a table emptied at once (the hook turns
// that shortcut off) and the rows of tables without rowid. Only the
// journaled tables of the main database are kept: a table of the same name
// in an attached or temporary database is another table.
void on_row_write(void* arg, sqlite3* /*db*/, int op, const char* database, const char* table,
                  sqlite3_int64 old_rowid, sqlite3_int64 new_rowid) {
  auto* shared = static_cast<detail::Shared*>(arg);
  const std::uint64_t number = ++shared->reported;
  if (std::strcmp(database, "main") != 0) return;
  for (std::size_t t = 0; t < shared->journaled.size(); ++t) {
    if (shared->journaled[t] != table) continue;
    const auto at = static_cast<std::uint32_t>(t);
    try {
      if (shared->journal.size() + 2 > kJournalRoom) {
        const auto half = shared->journal.begin() + static_cast<std::ptrdiff_t>(kJournalRoom / 2);
        shared->forgotten = (half - 1)->number;
        shared->journal.erase(shared->journal.begin(), half);
      }
      if (op == SQLITE_INSERT) {
        shared->journal.push_back({number, RowWrite{at, RowOp::inserted, new_rowid}});
      } else if (op == SQLITE_DELETE) {
        shared->journal.push_back({number, RowWrite{at, RowOp::deleted, old_rowid}});
      } else if (old_rowid == new_rowid) {
        shared->journal.push_back({number, RowWrite{at, RowOp::updated, old_rowid}});
      } else {
        // Moved: the row at its old rowid is gone, and one came at the new.
        shared->journal.push_back({number, RowWrite{at, RowOp::deleted, old_rowid}});
        shared->journal.push_back({number, RowWrite{at, RowOp::inserted, new_rowid}});
      }
    } catch (...) {
      // Called from inside SQLite: nothing may escape. Whoever asks for
      // writes before this one reads everything again.
      shared->journal.clear();
      shared->forgotten = number;
    }
    return;
  }
}

}  // namespace

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }
bool Row::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

Result<void> Row::expect(int i, int type) const {
  if (i < 0 || i >= column_count()) return Error("no column " + std::to_string(i) + " in the row");
  int actual = sqlite3_column_type(stmt_, i);
  if (actual == type) return ok();
  const char* name = sqlite3_column_name(stmt_, i);
  return Error("column " + std::to_string(i) + " (" + (name ? name : "?") + ") holds " + type_name(actual) +
               ", expected " + type_name(type));
}

Result<std::string_view> Row::text_view(int i) const {
  if (auto r = expect(i, SQLITE_TEXT); !r) return std::move(r).error();
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

Result<std::optional<std::string_view>> Row::optional_text_view(int i) const {
  if (i >= 0 && i < column_count() && is_null(i)) return std::optional<std::string_view>();
  auto t = text_view(i);
  if (!t) return std::move(t).error();
  return std::optional<std::string_view>(*t);
}

Result<std::string> Row::text(int i) const {
  auto t = text_view(i);
  if (!t) return std::move(t).error();
  return std::string(*t);
}

Result<std::optional<std::string>> Row::optional_text(int i) const {
  if (i >= 0 && i < column_count() && is_null(i)) return std::optional<std::string>();
  auto t = text(i);
  if (!t) return std::move(t).error();
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Row::int64(int i) const {
  if (auto r = expect(i, SQLITE_INTEGER); !r) return std::move(r).error();
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::optional<std::int64_t>> Row::optional_int64(int i) const {
  if (i >= 0 && i < column_count() && is_null(i)) return std::optional<std::int64_t>();
  auto v = int64(i);
  if (!v) return std::move(v).error();
  return std::optional<std::int64_t>(*v);
}

Result<double> Row::real(int i) const {
  if (i >= 0 && i < column_count() && sqlite3_column_type(stmt_, i) == SQLITE_INTEGER) {
    return static_cast<double>(sqlite3_column_int64(stmt_, i));
  }
  if (auto r = expect(i, SQLITE_FLOAT); !r) return std::move(r).error();
  return sqlite3_column_double(stmt_, i);
}

Result<std::optional<double>> Row::optional_real(int i) const {
  if (i >= 0 && i < column_count() && is_null(i)) return std::optional<double>();
  auto v = real(i);
  if (!v) return std::move(v).error();
  return std::optional<double>(*v);
}

static_assert(static_cast<int>(Row::Type::integer) == SQLITE_INTEGER && static_cast<int>(Row::Type::real) == SQLITE_FLOAT &&
              static_cast<int>(Row::Type::text) == SQLITE_TEXT && static_cast<int>(Row::Type::blob) == SQLITE_BLOB &&
              static_cast<int>(Row::Type::null) == SQLITE_NULL);

Row::Type Row::type(int i) const { return static_cast<Type>(sqlite3_column_type(stmt_, i)); }

std::string_view Row::text_unchecked(int i) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::int64_t Row::int64_unchecked(int i) const { return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)); }

double Row::real_unchecked(int i) const { return sqlite3_column_double(stmt_, i); }

// ---- Conn ----

Conn::Conn(std::shared_ptr<detail::Shared> shared)
    : shared_(std::move(shared)), uncaught_(std::uncaught_exceptions()) {}

Conn::Conn(Conn&& other) noexcept : shared_(std::move(other.shared_)), uncaught_(other.uncaught_) {}

Conn::~Conn() {
  if (!shared_) return;
  // Unwinding past a unit of work: whatever it changed may be half done.
  if (std::uncaught_exceptions() > uncaught_) shared_->poisoned = true;
  shared_->mutex.unlock();
}

sqlite3* Conn::handle() const { return shared_->db; }

Result<ChangeStamp> Conn::change_stamp() {
  // The counter of rows changed covers this connection's own writes, which
  // `data_version` never shows; `data_version` covers everybody else's.
  ChangeStamp stamp;
  stamp.own_changes = sqlite3_total_changes64(shared_->db);
  auto version = query_row("PRAGMA data_version", {}, [](const Row& r) { return r.int64(0); });
  if (!version) return std::move(version).error();
  stamp.data_version = version->value_or(0);
  stamp.reported = shared_->reported;
  return stamp;
}

std::optional<std::vector<RowWrite>> Conn::writes_between(const ChangeStamp& since, const ChangeStamp& until) const {
  const detail::Shared& shared = *shared_;
  if (since.data_version != until.data_version || since.reported > until.reported ||
      since.own_changes > until.own_changes) {
    return std::nullopt;
  }
  // Every row SQLite counts as changed its hook reports: more changes than
  // reports means a write the hook did not see (a virtual table's).
  if (static_cast<std::uint64_t>(until.own_changes - since.own_changes) > until.reported - since.reported) {
    return std::nullopt;
  }
  if (since.reported < shared.forgotten || until.reported > shared.reported) return std::nullopt;
  std::vector<RowWrite> out;
  auto it = std::upper_bound(shared.journal.begin(), shared.journal.end(), since.reported,
                             [](std::uint64_t n, const detail::Shared::Entry& e) { return n < e.number; });
  for (; it != shared.journal.end() && it->number <= until.reported; ++it) out.push_back(it->write);
  return out;
}

Result<void> Conn::run(std::string_view sql, const Params& params,
                       const std::function<Result<bool>(const Row&)>& on_row) {
  sqlite3* db = shared_->db;
  sqlite3_stmt* stmt = nullptr;
  auto& cache = shared_->cache;
  auto it = cache.find(sql);
  if (it != cache.end() && it->second) {
    // Taken out while in use, so that a statement run from inside a row
    // callback with the same text gets its own.
    stmt = std::exchange(it->second, nullptr);
  } else {
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           &tail) != SQLITE_OK) {
      return sqlite_error(db);
    }
    if (!stmt) return Error::internal("empty statement");
    if (it == cache.end()) it = cache.emplace(std::string(sql), nullptr).first;
  }
  // A reference to an element stays valid while statements run from row
  // callbacks add texts to the map, even if it rehashes.
  struct Return {
    sqlite3_stmt*& slot;
    sqlite3_stmt* stmt;
    ~Return() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      if (slot) {
        sqlite3_finalize(stmt);  // another copy is cached already
      } else {
        slot = stmt;
      }
    }
  } give_back{it->second, stmt};

  if (auto b = bind_all(db, stmt, params); !b) return b;
  Row row(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return ok();
    if (rc != SQLITE_ROW) return sqlite_error(db);
    auto more = on_row(row);
    if (!more) return std::move(more).error();
    if (!*more) return ok();
  }
}

Result<std::int64_t> Conn::execute(std::string_view sql, const Params& params) {
  auto r = run(sql, params, [](const Row&) -> Result<bool> { return true; });
  if (!r) return std::move(r).error();
  return static_cast<std::int64_t>(sqlite3_changes64(shared_->db));
}

Result<void> Conn::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(shared_->db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error e = sqlite_error(shared_->db, message);
    sqlite3_free(message);
    return e;
  }
  return ok();
}

// BEGIN, COMMIT and ROLLBACK run as the cached statements they are, not
// through `execute_batch`, which would parse them again for every write.
Result<Transaction> Conn::transaction() {
  if (auto r = execute("BEGIN"); !r) return std::move(r).error();
  return Transaction(this);
}

Transaction::~Transaction() {
  if (conn_ && !sqlite3_get_autocommit(conn_->handle())) (void)conn_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
  Conn* conn = std::exchange(conn_, nullptr);
  if (!conn) return Error::internal("the transaction has ended");
  auto r = conn->execute("COMMIT");
  if (!r && !sqlite3_get_autocommit(conn->handle())) (void)conn->execute("ROLLBACK");
  if (!r) return std::move(r).error();
  return ok();
}

// ---- Db ----

namespace {

// SQLite creates a missing file with the process's default mode; the
// database holds every session's hook token, so it is made private first.
// SQLite gives its -wal and -shm files the mode of the database file.
Result<void> prepare_file(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p.empty() || p == ":memory:" || p.starts_with("file:")) return ok();
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  ::close(fd);
  return ok();
}

Result<std::int64_t> user_version(Conn& conn) {
  auto v = conn.query_row("PRAGMA user_version", {}, [](const Row& r) { return r.int64(0); });
  if (!v) return std::move(v).error();
  return v->value_or(0);
}

Result<void> migrate(Conn& conn, std::int64_t from) {
  const auto& scripts = migrations();
  for (std::int64_t n = from + 1; n <= static_cast<std::int64_t>(scripts.size()); ++n) {
    auto fail = [&](Error e) -> Result<void> {
      if (!sqlite3_get_autocommit(conn.handle())) (void)conn.execute_batch("ROLLBACK");
      return e;
    };
    if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r) return fail(std::move(r).error());
    if (auto r = conn.execute_batch(scripts[n - 1]); !r) {
      return fail(std::move(r).error().context("applying migration " + std::to_string(n)));
    }
    if (auto r = conn.execute_batch("PRAGMA user_version = " + std::to_string(n)); !r) {
      return fail(std::move(r).error());
    }
    if (auto r = conn.execute_batch("COMMIT"); !r) return fail(std::move(r).error());
    log::info(kTarget, "applied db migration", {{"version", n}});
  }
  return ok();
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& path) {
  const std::string context = "opening db " + path.string();
  if (path.native().find('\0') != std::string::npos) {
    return Error("the path holds a NUL byte").context(context);
  }
  if (auto r = prepare_file(path); !r) return std::move(r).error().context(context);

  auto shared = std::make_shared<detail::Shared>();
  int rc = sqlite3_open_v2(path.c_str(), &shared->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error e = Error::internal(shared->db ? sqlite3_errmsg(shared->db) : sqlite3_errstr(rc));
    return std::move(e).context(context);
  }
  sqlite3_preupdate_hook(shared->db, on_row_write, shared.get());
  Db db(shared);
  auto conn = db.lock();
  if (!conn) return std::move(conn).error();
  // journal_mode answers with a row; the others with nothing.
  if (auto r = conn->query_row("PRAGMA journal_mode = WAL", {}, [](const Row&) { return 0; }); !r) {
    return std::move(r).error();
  }
  if (auto r = conn->execute_batch("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"); !r) {
    return std::move(r).error();
  }
  // With write-ahead logging, NORMAL flushes to disk at checkpoints only,
  // not at every commit: a crash of the process loses nothing, and a power
  // cut may lose the last commits but never corrupts the file. FULL would
  // cost one disk flush per write, which made creating a session wait on the
  // disk several times.
  if (auto r = conn->execute_batch("PRAGMA synchronous = NORMAL;"); !r) return std::move(r).error();
  auto version = user_version(*conn);
  if (!version) return std::move(version).error();
  if (*version > kSchemaVersion) {
    return Error("database schema v" + std::to_string(*version) + " is newer than this core (v" +
                 std::to_string(kSchemaVersion) + "); upgrade Kelvo");
  }
  if (auto r = migrate(*conn, *version); !r) return std::move(r).error();
  return db;
}

Result<Conn> Db::lock() const {
  shared_->mutex.lock();
  if (shared_->poisoned) {
    shared_->mutex.unlock();
    return Error::internal("db mutex poisoned");
  }
  return Conn(shared_);
}

Result<std::uint32_t> Db::journal(std::string_view table) const {
  auto conn = lock();
  if (!conn) return std::move(conn).error();
  auto& names = shared_->journaled;
  const auto found = std::find(names.begin(), names.end(), table);
  if (found != names.end()) return static_cast<std::uint32_t>(found - names.begin());
  // A row is told by its rowid: a table without one cannot be journaled.
  auto rowid = conn->query_row("SELECT NOT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1",
                               {Value(table)}, [](const Row& r) { return r.int64(0); });
  if (!rowid) return std::move(rowid).error();
  if (!*rowid) return Error::internal("no table " + std::string(table) + " to journal");
  if (**rowid == 0) return Error::internal("the table " + std::string(table) + " has no rowid to journal");
  names.emplace_back(table);
  return static_cast<std::uint32_t>(names.size() - 1);
}

Result<std::optional<boost::json::value>> Db::kv_get(std::string_view key) const {
  auto conn = lock();
  if (!conn) return std::move(conn).error();
  auto text = conn->query_row("SELECT value_json FROM kv WHERE key = ?1", {Value(key)},
                              [](const Row& r) { return r.text(0); });
  if (!text) return std::move(text).error();
  if (!*text) return std::optional<boost::json::value>();
  boost::system::error_code ec;
  auto value = boost::json::parse(**text, ec);
  if (ec) return Error(ec.message());
  return std::optional<boost::json::value>(std::move(value));
}

Result<void> Db::kv_set(std::string_view key, const boost::json::value& value) const {
  auto conn = lock();
  if (!conn) return std::move(conn).error();
  auto r = conn->execute(
      "INSERT INTO kv(key, value_json) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value_json = "
      "excluded.value_json",
      {Value(key), Value(boost::json::serialize(value))});
  if (!r) return std::move(r).error();
  return ok();
}

}  // namespace kelvo::db
