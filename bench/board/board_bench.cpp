// The whole board read a client makes after every `board_updated`: the
// roster sync from a 12-member [team] with photos, the board view (roster
// with live state, 100, 1,000 or 3,000 cards, the switch) and its JSON.
// Beside it, in the same iteration so that the machine's load hits both
// alike, the bare baseline: a program that keeps the same board in SQLite
// and answers with the same bytes, with statements prepared once, reading
// the same rows by the same queries through the C API (the project, the
// teammates and their active and done cards, the cards, the link, the
// switch) and writing the JSON by hand. It knows its role titles and that
// the team is set up, so it reads no file. Both answers are compared once
// before timing. The reported time is the whole read's, `bare_ms` the
// baseline's and `ratio` the one over the other; repetitions give its min,
// median and max.
//
// The fixture's kelvo.toml and photos, and the folder of the core's copies
// of them, are dated an hour back, as a team file in use is: files changed
// within the last seconds are read again on every read until their times
// can show the next change.
//
// Where each side runs: the API answers a board read inside a task on a
// runtime thread, and the bare program on its own main thread; neither
// crosses threads per read. `BM_BoardRead` times each side so: the core's
// read inside a task on the runtime (the bench thread's hop into the
// runtime and back, `block_on`, is outside the timing), then the bare read
// on the bench thread, with every thread of the process on the one
// processor the bench thread is on: on a shared host, threads on two
// processors made each repetition's ratio depend on where each landed
// (medians from 1.05 to 1.5 at 1,000 cards between runs of the same
// build). (Running the bare read on the runtime thread too would give it a
// thread's heap arena, which a bare program does not have.)
// `BM_BoardReadVsCards` pairs the same read, timed the same way, with this
// benchmark's first baseline: the same cards read and encoded alone,
// through the core's own card listing and JSON writer, on the bench
// thread (`bare_ms` is that baseline's there). It shows what the roster,
// the live state and the rest of the board cost beyond the cards
// themselves. It is a benchmark of its own: run in the same iteration as
// the bare read, the megabytes of records it makes and drops left the
// processor's caches and heap so that the next read of either side took
// up to several times as long.
// `BM_BoardReadAcrossThreads` keeps the earlier measure, where the
// core's time includes that hop, for comparison: it is a cost of the
// harness, which neither a client's request nor the bare program pays.
//
//   build/bench/board/board_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/support/paired.h"
#include "bench/support/session_world.h"
#include "core/board/board.h"
#include "core/runtime/task.h"
#include "json/codec.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvo;

constexpr int kMembers = 12;

const char* const kRoles[] = {"lead", "developer", "backend", "frontend", "tester", "reviewer"};

std::string team_toml() {
  std::string t = "[team]\n";
  for (int i = 0; i < kMembers; ++i) {
    t += "[[team.members]]\nid = \"m" + std::to_string(i) + "\"\nname = \"Member " + std::to_string(i) +
         "\"\nrole = \"" + kRoles[i % 6] + "\"\nphoto = \".kelvo/team/m" + std::to_string(i) + ".png\"\n";
    if (i % 2) t += "strengths = \"careful with migrations and flaky tests\"\n";
  }
  return t;
}

struct World : bench::SessionWorld {
  explicit World(int cards)
      : SessionWorld([](const fs::path& repo) {
          const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
          std::ofstream(repo / "kelvo.toml") << team_toml();
          fs::last_write_time(repo / "kelvo.toml", an_hour_ago);
          fs::create_directories(repo / ".kelvo/team");
          const std::string photo(16 * 1024, '\x5a');
          for (int i = 0; i < kMembers; ++i) {
            const fs::path file = repo / ".kelvo/team" / ("m" + std::to_string(i) + ".png");
            std::ofstream(file) << photo;
            fs::last_write_time(file, an_hour_ago);
          }
        }) {
    auto& board = *svc->board;
    if (!runtime::block_on(rt, board.sync_roster(project.id, ""))) throw std::runtime_error("the roster sync failed");
    // The core's copies of the photos, made by that first sync, are dated
    // back with them: a team in use had them copied long ago.
    fs::last_write_time(data / "uploads" / ("team-" + project.id),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto mates = board.teammates(project.id).value();
    static const char* const kStatus[] = {"backlog", "ready", "active", "review", "done"};
    auto conn = db->lock();
    for (int i = 0; i < cards; ++i) {
      const std::string id = "01BENCHCARD" + std::string(15 - std::to_string(i).size(), '0') + std::to_string(i);
      (void)conn->execute(
          "INSERT INTO card(id, owner_ref, project_id, number, title, body, status, position, assignee, "
          "created_by, created_at, updated_at) VALUES (?1, '', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'you', ?9, ?9)",
          {db::Value(id), db::Value(project.id), db::Value(i + 1),
           db::Value("Fix the \"login\" redirect loop on Safari #" + std::to_string(i)),
           db::Value(std::string("When a user signs in from the marketing site the redirect\nloops back to "
                                 "/login. Find out why, fix it and add a test.\n")),
           db::Value(kStatus[i % 5]), db::Value(static_cast<double>(i)),
           i % 2 ? db::Value(mates[static_cast<std::size_t>(i) % mates.size()].id) : db::Value(),
           db::Value(1700000000000 + i)});
    }
  }
};


// ---- The bare baseline ------------------------------------------------------

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <class N>
void put_number(std::string& out, N n) {
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

std::string_view text_of(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string_view();
}

void put_text(std::string& out, sqlite3_stmt* st, int i) { put_string(out, text_of(st, i)); }

void put_optional_text(std::string& out, sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL)
    out.append("null");
  else
    put_text(out, st, i);
}

void put_optional_int(std::string& out, sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL)
    out.append("null");
  else
    put_number(out, sqlite3_column_int64(st, i));
}

class BareBoard {
 public:
  BareBoard(const fs::path& file, std::string project_id, std::map<std::string, std::string, std::less<>> role_titles)
      : project_id_(std::move(project_id)), titles_(std::move(role_titles)) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      throw std::runtime_error("the bare reader cannot open the database");
    project_ = prepare("SELECT 1 FROM project WHERE id = ?1 AND archived_at IS NULL");
    mates_ = prepare(
        "SELECT t.id, t.project_id, t.name, t.role, t.color, t.avatar, t.strengths, t.knowledge, t.agent, t.model, "
        "t.created_at FROM teammate t WHERE t.project_id = ?1 AND t.removed_at IS NULL "
        "ORDER BY CASE t.role WHEN 'lead' THEN 0 ELSE 1 END, t.created_at, t.rowid");
    work_ = prepare(
        "SELECT c.assignee, c.id, c.status = 'active', c.updated_at, c.blocked IS NOT NULL, s.status "
        "FROM card c CROSS JOIN teammate t ON t.id = c.assignee LEFT JOIN session s ON s.id = c.session_id "
        "WHERE c.status IN ('active', 'done') AND c.archived_at IS NULL "
        "AND t.project_id = ?1 AND t.removed_at IS NULL");
    cards_ = prepare(
        "SELECT id, project_id, number, title, body, status, position, assignee, session_id, blocked, created_by, "
        "created_at, updated_at, done_at, (SELECT COUNT(*) FROM card_comment WHERE card_id = card.id), source, "
        "external_id, external_url FROM card WHERE project_id = ?1 AND archived_at IS NULL "
        "ORDER BY position, number");
    link_ = prepare(
        "SELECT server, query, synced_at, last_error, ready_rule, auto_sync, mapping_json, last_summary, "
        "next_sync_at, runs_day, runs_today, runner FROM board_link WHERE project_id = ?1");
    switch_ = prepare("SELECT value_json FROM kv WHERE key = ?1");
  }
  ~BareBoard() {
    for (auto* st : {project_, mates_, work_, cards_, link_, switch_}) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  BareBoard(const BareBoard&) = delete;
  BareBoard& operator=(const BareBoard&) = delete;

  // The board's JSON; empty when the project is gone or a step fails.
  std::string read() {
    std::string out;
    if (!bind(project_, project_id_) || sqlite3_step(project_) != SQLITE_ROW) return {};
    // The live state: each teammate's latest active card and done count.
    struct Work {
      std::string card_id;
      std::int64_t updated_at = 0;
      bool active = false, needs_you = false;
      std::uint32_t done = 0;
    };
    std::map<std::string, Work, std::less<>> work;
    if (!bind(work_, project_id_)) return {};
    int rc;
    while ((rc = sqlite3_step(work_)) == SQLITE_ROW) {
      Work& w = work[std::string(text_of(work_, 0))];
      if (sqlite3_column_int64(work_, 2) == 0) {
        ++w.done;
      } else if (!w.active || sqlite3_column_int64(work_, 3) > w.updated_at) {
        w.active = true;
        w.card_id = text_of(work_, 1);
        w.updated_at = sqlite3_column_int64(work_, 3);
        w.needs_you = sqlite3_column_int64(work_, 4) != 0 || text_of(work_, 5) == "waiting_for_input";
      }
    }
    if (rc != SQLITE_DONE) return {};

    out.append("{\"project_id\":");
    put_string(out, project_id_);
    out.append(",\"teammates\":[");
    if (!bind(mates_, project_id_)) return {};
    bool first = true;
    while ((rc = sqlite3_step(mates_)) == SQLITE_ROW) {
      if (!first) out.push_back(',');
      first = false;
      const std::string_view id = text_of(mates_, 0);
      const auto found = work.find(id);
      const Work* w = found == work.end() ? nullptr : &found->second;
      out.append("{\"id\":");
      put_string(out, id);
      out.append(",\"project_id\":");
      put_text(out, mates_, 1);
      out.append(",\"name\":");
      put_text(out, mates_, 2);
      out.append(",\"role\":");
      put_text(out, mates_, 3);
      out.append(",\"role_name\":");
      const auto title = titles_.find(text_of(mates_, 3));
      put_string(out, title == titles_.end() ? text_of(mates_, 3) : std::string_view(title->second));
      out.append(",\"color\":");
      put_number(out, sqlite3_column_int64(mates_, 4));
      out.append(",\"avatar\":");
      put_optional_text(out, mates_, 5);
      out.append(",\"strengths\":");
      put_text(out, mates_, 6);
      out.append(",\"knowledge\":");
      put_text(out, mates_, 7);
      out.append(",\"agent\":");
      put_optional_text(out, mates_, 8);
      out.append(",\"model\":");
      put_optional_text(out, mates_, 9);
      out.append(",\"state\":");
      out.append(!w || !w->active ? "\"free\"" : w->needs_you ? "\"needs_you\"" : "\"working\"");
      out.append(",\"card_id\":");
      if (w && w->active)
        put_string(out, w->card_id);
      else
        out.append("null");
      out.append(",\"done\":");
      put_number(out, w ? w->done : 0u);
      out.append(",\"created_at\":");
      put_number(out, sqlite3_column_int64(mates_, 10));
      out.push_back('}');
    }
    if (rc != SQLITE_DONE) return {};

    out.append("],\"cards\":[");
    if (!bind(cards_, project_id_)) return {};
    first = true;
    while ((rc = sqlite3_step(cards_)) == SQLITE_ROW) {
      if (!first) out.push_back(',');
      first = false;
      out.append("{\"id\":");
      put_text(out, cards_, 0);
      out.append(",\"project_id\":");
      put_text(out, cards_, 1);
      out.append(",\"number\":");
      put_number(out, sqlite3_column_int64(cards_, 2));
      out.append(",\"title\":");
      put_text(out, cards_, 3);
      out.append(",\"body\":");
      put_text(out, cards_, 4);
      out.append(",\"status\":");
      put_text(out, cards_, 5);
      out.append(",\"position\":");
      put_number(out, sqlite3_column_double(cards_, 6));
      out.append(",\"assignee\":");
      put_optional_text(out, cards_, 7);
      out.append(",\"session_id\":");
      put_optional_text(out, cards_, 8);
      out.append(",\"blocked\":");
      put_optional_text(out, cards_, 9);
      out.append(",\"created_by\":");
      put_text(out, cards_, 10);
      out.append(",\"comments\":");
      put_number(out, sqlite3_column_int64(cards_, 14));
      out.append(",\"created_at\":");
      put_number(out, sqlite3_column_int64(cards_, 11));
      out.append(",\"updated_at\":");
      put_number(out, sqlite3_column_int64(cards_, 12));
      out.append(",\"done_at\":");
      put_optional_int(out, cards_, 13);
      out.append(",\"source\":");
      put_optional_text(out, cards_, 15);
      out.append(",\"external_id\":");
      put_optional_text(out, cards_, 16);
      out.append(",\"external_url\":");
      put_optional_text(out, cards_, 17);
      out.push_back('}');
    }
    if (rc != SQLITE_DONE) return {};

    // The fixture links no outside board: a link row would be an error here.
    if (!bind(link_, project_id_) || sqlite3_step(link_) != SQLITE_DONE) return {};
    out.append("],\"link\":null,\"team_ready\":true,\"suggested\":[],\"auto_pickup\":");
    if (!bind(switch_, "board_auto:" + project_id_)) return {};
    rc = sqlite3_step(switch_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return {};
    out.append(rc == SQLITE_ROW && text_of(switch_, 0) == "false" ? "false" : "true");
    out.push_back('}');
    return out;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("the bare reader cannot prepare: ") + sqlite3_errmsg(db_));
    return st;
  }
  static bool bind(sqlite3_stmt* st, const std::string& value) {
    sqlite3_reset(st);
    return sqlite3_bind_text(st, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC) == SQLITE_OK;
  }

  sqlite3* db_ = nullptr;
  std::string project_id_;
  std::map<std::string, std::string, std::less<>> titles_;
  sqlite3_stmt* project_ = nullptr;
  sqlite3_stmt* mates_ = nullptr;
  sqlite3_stmt* work_ = nullptr;
  sqlite3_stmt* cards_ = nullptr;
  sqlite3_stmt* link_ = nullptr;
  sqlite3_stmt* switch_ = nullptr;
};

// The role titles as the core shows them for this team: what the bare
// program knows without asking.
std::map<std::string, std::string, std::less<>> role_titles(const types::Board& board) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& t : board.teammates) out.emplace(t.role, t.role_name);
  return out;
}

void board_read(benchmark::State& state, bool across_threads) {
  const auto cards_wanted = static_cast<std::size_t>(state.range(0));
  World w(static_cast<int>(cards_wanted));
  auto& board = *w.svc->board;
  // As the API answers a board read: the roster synced, then the board
  // written, in one task.
  auto read = [&]() -> std::string {
    auto text = runtime::block_on(w.rt, board.read_board(w.project.id, ""));
    return text ? std::move(*text) : std::string();
  };
  auto first = runtime::block_on(w.rt, board.board(w.project.id));
  if (!first || first->cards.size() != cards_wanted || first->teammates.size() != kMembers) {
    state.SkipWithError("the board read failed");
    return;
  }
  BareBoard bare_board(w.data / "kelvo.db", w.project.id, role_titles(*first));
  const std::string expected = read();
  const std::string bare_first = bare_board.read();
  if (expected != json::to_string(*first)) {
    state.SkipWithError("the board's text differs from its record's");
    return;
  }
  if (expected.empty() || bare_first != expected) {
    const auto at = std::mismatch(expected.begin(), expected.end(), bare_first.begin(), bare_first.end());
    state.SkipWithError(("the bare baseline answers other bytes, from byte " +
                         std::to_string(at.first - expected.begin()))
                            .c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  struct Timed {
    double seconds = 0;
    bool complete = false;
  };
  // The core's read timed from the bench thread, or inside the task.
  auto read_across = [&]() -> Timed {
    const auto t0 = Clock::now();
    std::string out = read();
    benchmark::DoNotOptimize(out.data());
    return Timed{std::chrono::duration<double>(Clock::now() - t0).count(), out.size() == expected.size()};
  };
  auto read_in_task = [&]() -> runtime::awaitable<Timed> {
    const auto t0 = Clock::now();
    auto text = co_await board.read_board(w.project.id, "");
    benchmark::DoNotOptimize(text);
    co_return Timed{std::chrono::duration<double>(Clock::now() - t0).count(),
                    text && text->size() == expected.size()};
  };
  // The in-task measure runs both sides on one processor (see
  // `bench::OneProcessor`); the measure across threads keeps its two.
  std::optional<bench::OneProcessor> one_processor;
  if (!across_threads) one_processor.emplace();
  double read_s = 0, bare_s = 0;
  for (auto _ : state) {
    const Timed core = across_threads ? read_across() : runtime::block_on(w.rt, read_in_task());
    const auto t1 = Clock::now();
    std::string bare = bare_board.read();
    benchmark::DoNotOptimize(bare.data());
    const double bare_t = std::chrono::duration<double>(Clock::now() - t1).count();
    if (!core.complete || bare.size() != expected.size()) {
      state.SkipWithError("a read failed or came back incomplete");
      return;
    }
    read_s += core.seconds;
    bare_s += bare_t;
    state.SetIterationTime(core.seconds);
  }
  bench::report_pair(state, read_s, bare_s);
}

// The core's read in a task, beside the same cards read and encoded alone.
void BM_BoardReadVsCards(benchmark::State& state) {
  const auto cards_wanted = static_cast<std::size_t>(state.range(0));
  World w(static_cast<int>(cards_wanted));
  auto& board = *w.svc->board;
  using Clock = std::chrono::steady_clock;
  auto read_in_task = [&]() -> runtime::awaitable<std::pair<double, bool>> {
    const auto t0 = Clock::now();
    auto text = co_await board.read_board(w.project.id, "");
    benchmark::DoNotOptimize(text);
    co_return std::pair{std::chrono::duration<double>(Clock::now() - t0).count(), text.has_value()};
  };
  bench::OneProcessor one_processor;
  double read_s = 0, cards_s = 0;
  for (auto _ : state) {
    const auto [core_s, read] = runtime::block_on(w.rt, read_in_task());
    const auto t1 = Clock::now();
    auto cards = board.cards(w.project.id);
    std::string text = cards ? json::to_string(*cards) : std::string();
    benchmark::DoNotOptimize(text.data());
    const double cards_t = std::chrono::duration<double>(Clock::now() - t1).count();
    if (!read || !cards || cards->size() != cards_wanted) {
      state.SkipWithError("a read failed or came back incomplete");
      return;
    }
    read_s += core_s;
    cards_s += cards_t;
    state.SetIterationTime(core_s);
  }
  bench::report_pair(state, read_s, cards_s);
}

void BM_BoardRead(benchmark::State& state) { board_read(state, false); }
void BM_BoardReadAcrossThreads(benchmark::State& state) { board_read(state, true); }
BENCHMARK(BM_BoardRead)->Apply(bench::paired)->Arg(100)->Arg(1000)->Arg(3000);
BENCHMARK(BM_BoardReadAcrossThreads)->Apply(bench::paired)->Arg(100)->Arg(1000)->Arg(3000);
BENCHMARK(BM_BoardReadVsCards)->Apply(bench::paired)->Arg(100)->Arg(1000)->Arg(3000);

}  // namespace

BENCHMARK_MAIN();
