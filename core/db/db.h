// Db: the core's one SQLite connection, shared by every component and used
// one unit of work at a time.
//
//   auto conn = db.lock();                       // takes the mutex
//   if (!conn) return std::move(conn).error();   // "db mutex poisoned"
//   auto n = conn->execute("UPDATE session SET unread = 0 WHERE id = ?1", {db::Value(id)});
//   auto titles = conn->query("SELECT title FROM session WHERE project_id = ?1",
//                             {db::Value(pid)}, [](const db::Row& r) { return r.text(0); });
//   // the mutex is released when `conn` goes away
//
// Rules: values are always bound as numbered parameters (?1, ?2, ...), never
// spliced into SQL text; hold a `Conn` only for the statements of one unit
// and never across a wait (timers, child processes, network, co_await). A
// unit that must be atomic opens its own transaction (`Conn::transaction`).
//
// Failures of SQLite itself (busy or locked by another process, I/O, a full
// or read-only disk, a damaged file, a constraint) and "db mutex poisoned"
// are marked internal (`Error::is_internal`), and so is a column read as
// the wrong type (a damaged row): the API answers them 500 and logs them.
// A full disk is marked `Fault::disk_full` too (answered 507), and the
// database locked by another program `Fault::locked` (answered 503).
//
// An exception that escapes while a `Conn` is held poisons the handle: every
// later `lock` fails with "db mutex poisoned" until the process restarts,
// since the unit may have left the data half-changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvo::db {

// The schema version this core writes (SQLite `user_version`).
inline constexpr std::int64_t kSchemaVersion = 15;

// A parameter value: NULL, integer, real or text. Booleans are stored as 0 or
// 1, and an empty optional as NULL.
class Value {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

using Params = std::vector<Value>;

// The current row of a query. Reads are typed: a column of another storage
// class than asked for (NULL included, unless the read is optional) is an
// error naming the column.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  bool is_null(int i) const;

  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> optional_text(int i) const;
  // The same texts without a copy: valid until the query moves to its next
  // row, and only while no other read converts that column.
  Result<std::string_view> text_view(int i) const;
  Result<std::optional<std::string_view>> optional_text_view(int i) const;
  Result<std::int64_t> int64(int i) const;
  Result<std::optional<std::int64_t>> optional_int64(int i) const;
  // Integers are read as reals too.
  Result<double> real(int i) const;
  Result<std::optional<double>> optional_real(int i) const;

  // For readers of many rows that check the column count once: the storage
  // class of column `i` (which must exist), and its value read without any
  // check, only once `type(i)` has shown that class (`text_unchecked` of a
  // text column is valid as `text_view` is).
  enum class Type { integer = 1, real = 2, text = 3, blob = 4, null = 5 };
  Type type(int i) const;
  std::string_view text_unchecked(int i) const;
  std::int64_t int64_unchecked(int i) const;
  double real_unchecked(int i) const;

 private:
  Result<void> expect(int i, int type) const;
  sqlite3_stmt* stmt_;
};

class Conn;

// Where the database stands: equal stamps taken at two moments mean that no
// row changed in between, neither through this connection nor through any
// other (an outside tool). A write that was rolled back afterwards still
// counts as a change. Lets a reader reuse what it read before.
struct ChangeStamp {
  std::int64_t own_changes = 0;   // rows written through this connection so far
  std::int64_t data_version = 0;  // moves when another connection commits
  std::uint64_t reported = 0;     // row writes SQLite reported on this connection so far
  bool operator==(const ChangeStamp&) const = default;
};

// One row written through this connection to a journaled table (see
// `Db::journal`), as SQLite reported it.
enum class RowOp : std::uint8_t { inserted, updated, deleted };
struct RowWrite {
  std::uint32_t table = 0;  // what `Db::journal` gave for the table
  RowOp op = RowOp::updated;
  std::int64_t rowid = 0;
  bool operator==(const RowWrite&) const = default;
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  friend class Conn;
  explicit Transaction(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

namespace detail {
struct Shared;

template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<Result<T>> {
  using type = T;
};
template <class F>
using MappedType = typename Unwrap<std::decay_t<std::invoke_result_t<F&, const Row&>>>::type;
}  // namespace detail

// Exclusive use of the connection; the mutex is released on destruction.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  // Runs one statement; gives the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, const Params& params = {});

  // Runs several statements without parameters (migrations, pragmas).
  Result<void> execute_batch(std::string_view sql);

  // Each row mapped by `map` (returning T or Result<T>); the first failure
  // of a step or of a mapping fails the whole query.
  template <class F>
  Result<std::vector<detail::MappedType<F>>> query(std::string_view sql, const Params& params, F map);
  // The first row mapped, or nothing without rows.
  template <class F>
  Result<std::optional<detail::MappedType<F>>> query_row(std::string_view sql, const Params& params, F map);
  // `on_row` (returning Result<void>) called on each row in turn, for
  // readers that use a row where it stands; its first failure, or a
  // step's, ends and fails the query.
  template <class F>
  Result<void> for_each_row(std::string_view sql, const Params& params, F on_row);
  // Like `query`, but a row whose mapping fails is left out.
  template <class F>
  Result<std::vector<detail::MappedType<F>>> query_skipping(std::string_view sql, const Params& params, F map);

  // "BEGIN" now; "ROLLBACK" when the transaction ends without `commit`.
  Result<Transaction> transaction();

  // The stamp of the database now.
  Result<ChangeStamp> change_stamp();

  // The rows of journaled tables written through this connection between
  // two of its stamps, oldest first (a row may come more than once); a
  // write rolled back afterwards is still there. A row that a REPLACE
  // conflict deletes comes as deleted, and an update that gives a row
  // another rowid as its old rowid deleted and its new one inserted.
  // Nothing when that cannot be told in full: another connection committed
  // in between, more rows changed than SQLite reported, or the journal no
  // longer reaches back to `since`.
  std::optional<std::vector<RowWrite>> writes_between(const ChangeStamp& since, const ChangeStamp& until) const;

  sqlite3* handle() const;

 private:
  friend class Db;
  friend class Transaction;
  explicit Conn(std::shared_ptr<detail::Shared> shared);

  // Prepares (or takes from the cache) and binds; calls `on_row` per row
  // until it returns false. Errors of SQLite carry its message.
  class Stmt;
  Result<void> run(std::string_view sql, const Params& params, const std::function<Result<bool>(const Row&)>& on_row);

  std::shared_ptr<detail::Shared> shared_;
  int uncaught_ = 0;
};

// The shared handle. Copies refer to the same connection.
class Db {
 public:
  // Opens (creating it with mode 0600 when missing) and migrates the
  // database at `path`; see the .cpp for the steps and messages.
  static Result<Db> open(const std::filesystem::path& path);

  // Takes the mutex for one unit of work; fails with "db mutex poisoned".
  Result<Conn> lock() const;

  // Keeps, from now on, the rows written to `table` (of the main database)
  // through this connection for `Conn::writes_between` (the last few
  // thousand); gives the number its writes carry. Asking again for a table
  // gives the same number. Takes the mutex. Fails (internal) for a table
  // that does not exist or has no rowid.
  Result<std::uint32_t> journal(std::string_view table) const;

  // The JSON value stored under `key`, or nothing.
  Result<std::optional<boost::json::value>> kv_get(std::string_view key) const;
  // Stores `value` (compact JSON) under `key`, replacing an earlier one.
  Result<void> kv_set(std::string_view key, const boost::json::value& value) const;

 private:
  explicit Db(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

// ---- templates ----

namespace detail {
template <class F>
Result<MappedType<F>> map_row(F& map, const Row& row) {
  if constexpr (std::is_same_v<std::decay_t<std::invoke_result_t<F&, const Row&>>, Result<MappedType<F>>>) {
    return map(row);
  } else {
    return Result<MappedType<F>>(map(row));
  }
}
}  // namespace detail

template <class F>
Result<std::vector<detail::MappedType<F>>> Conn::query(std::string_view sql, const Params& params, F map) {
  std::vector<detail::MappedType<F>> out;
  auto r = run(sql, params, [&](const Row& row) -> Result<bool> {
    auto v = detail::map_row(map, row);
    if (!v) return std::move(v).error();
    out.push_back(std::move(*v));
    return true;
  });
  if (!r) return std::move(r).error();
  return out;
}

template <class F>
Result<std::optional<detail::MappedType<F>>> Conn::query_row(std::string_view sql, const Params& params, F map) {
  std::optional<detail::MappedType<F>> out;
  auto r = run(sql, params, [&](const Row& row) -> Result<bool> {
    auto v = detail::map_row(map, row);
    if (!v) return std::move(v).error();
    out.emplace(std::move(*v));
    return false;
  });
  if (!r) return std::move(r).error();
  return out;
}

template <class F>
Result<void> Conn::for_each_row(std::string_view sql, const Params& params, F on_row) {
  return run(sql, params, [&](const Row& row) -> Result<bool> {
    auto r = on_row(row);
    if (!r) return std::move(r).error();
    return true;
  });
}

template <class F>
Result<std::vector<detail::MappedType<F>>> Conn::query_skipping(std::string_view sql, const Params& params,
                                                                F map) {
  std::vector<detail::MappedType<F>> out;
  auto r = run(sql, params, [&](const Row& row) -> Result<bool> {
    auto v = detail::map_row(map, row);
    if (v) out.push_back(std::move(*v));
    return true;
  });
  if (!r) return std::move(r).error();
  return out;
}

}  // namespace kelvo::db
