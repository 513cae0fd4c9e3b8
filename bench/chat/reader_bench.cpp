// One recorded Claude Code turn piped into the chat reader, with one
// subscriber on the event bus: 1,000 text deltas building 8 KB of text, the
// complete assistant message with 20 tool calls, their 20 results of 4 KiB
// each, and the `result`. The child relaying the lines (`cat`) is started
// and seen relaying before the clock starts.
//
// Beside it, in the same iteration so that the machine's load hits both
// alike, the bare baseline: the same lines parsed with `json::read` and
// each item the reader must publish (the 1,000 growing text items, the 20
// tool items with their results, the turn_end) encoded once with
// `json::to_string`, without bus or database.
//
// The reported time is the reader's, from the first line to the turn_end
// reaching the subscriber; `bare_ms` is the baseline's, `ratio` the one
// over the other, and `last_line_ms` the time from writing the `result`
// line (once everything before it has reached the subscriber) to its
// turn_end reaching the subscriber.
//
//   build/bench/chat/chat_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api-types/chat.h"
#include "api-types/event.h"
#include "bench/support/session_world.h"
#include "core/chat/chat.h"
#include "core/chat/chat_process.h"
#include "core/chat/reader.h"
#include "core/chat/transcript.h"
#include "core/checkpoints/checkpoints.h"
#include "core/events/event_bus.h"
#include "core/process/process.h"
#include "core/runtime/task.h"
#include "core/sessions/sessions.h"
#include "core/sessions/status_change.h"
#include "json/codec.h"

namespace {

namespace bj = boost::json;
using namespace kelvo;
using Clock = std::chrono::steady_clock;

constexpr int kDeltas = 1000;
constexpr int kTools = 20;
constexpr std::size_t kDeltaBytes = 8;
constexpr std::size_t kResultBytes = 4096;
constexpr const char* kSession = "01BENCHCHATREADER000000000";
constexpr const char* kConversation = "5f0c1e2a-8b7d-4c3e-9a61-2d4b8e7f1a90";

std::string tool_id(int i) { return "toolu_" + std::to_string(i); }

// A line as Claude Code writes it: its own keys around the message.
std::string line(bj::object message) {
  message["session_id"] = kConversation;
  message["uuid"] = "3b9e1f7c-0d2a-4e8b-b5c6-7a1d9e2f4c3b";
  return bj::serialize(message) + "\n";
}

std::string stream_event(bj::object event) {
  return line({{"type", "stream_event"}, {"event", std::move(event)}, {"parent_tool_use_id", nullptr}});
}

// The recorded turn: everything up to the last tool result, and the
// `result` line.
struct Turn {
  std::string body;
  std::string last;
  std::vector<std::string> lines;  // both, one line each, without line ends
};

Turn recorded_turn() {
  // 8 KB of prose with the odd quote and line feed, cut into 8-byte pieces.
  std::string text;
  const std::string sentence = "The \"health\" check answers 200 once the database is reachable.\n";
  while (text.size() < kDeltas * kDeltaBytes) text += sentence;
  text.resize(kDeltas * kDeltaBytes);

  Turn t;
  t.body += stream_event({{"type", "message_start"},
                          {"message", {{"id", "msg_01"}, {"type", "message"}, {"role", "assistant"}}}});
  t.body += stream_event({{"type", "content_block_start"}, {"index", 0},
                          {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (int i = 0; i < kDeltas; ++i) {
    t.body += stream_event({{"type", "content_block_delta"}, {"index", 0},
                            {"delta", {{"type", "text_delta"}, {"text", text.substr(i * kDeltaBytes, kDeltaBytes)}}}});
  }
  t.body += stream_event({{"type", "content_block_stop"}, {"index", 0}});

  bj::array content;
  content.push_back(bj::object{{"type", "text"}, {"text", text}});
  for (int i = 0; i < kTools; ++i) {
    content.push_back(bj::object{{"type", "tool_use"}, {"id", tool_id(i)}, {"name", "Read"},
                                 {"input", {{"file_path", "/work/repo/src/module_" + std::to_string(i) + ".cpp"}}}});
  }
  t.body += line({{"type", "assistant"},
                  {"message", {{"id", "msg_01"}, {"role", "assistant"}, {"content", std::move(content)}}},
                  {"parent_tool_use_id", nullptr}});

  std::string result;
  while (result.size() < kResultBytes) result += "  int answer = compute(\"value\", 42);  // line of code\n";
  result.resize(kResultBytes);
  for (int i = 0; i < kTools; ++i) {
    bj::array blocks;
    blocks.push_back(bj::object{{"type", "tool_result"}, {"tool_use_id", tool_id(i)}, {"content", result}});
    t.body += line({{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(blocks)}}},
                    {"parent_tool_use_id", nullptr}});
  }
  t.last = line({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 1234},
                 {"total_cost_usd", 0.5}, {"result", "Done."}});

  for (const std::string* part : {&t.body, &t.last}) {
    std::size_t at = 0;
    for (std::size_t end; (end = part->find('\n', at)) != std::string::npos; at = end + 1) {
      t.lines.push_back(part->substr(at, end - at));
    }
  }
  return t;
}

const bj::value* at(const bj::value& v, std::initializer_list<const char*> path) {
  const bj::value* p = &v;
  for (const char* key : path) {
    if (!p->is_object()) return nullptr;
    p = p->as_object().if_contains(key);
    if (!p) return nullptr;
  }
  return p;
}

std::string text_at(const bj::value& v, std::initializer_list<const char*> path) {
  const bj::value* p = at(v, path);
  return p && p->is_string() ? std::string(p->as_string()) : std::string();
}

// The bare baseline: parse every line, and encode each item the reader
// publishes once. Gives the bytes written, so that nothing is optimised away.
std::size_t baseline(const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  std::int64_t seq = 1;
  std::string streamed;
  std::vector<types::ChatItem> tools;
  for (const std::string& l : lines) {
    auto parsed = json::read<bj::value>(l);
    if (!parsed) throw std::runtime_error("a recorded line does not parse");
    const bj::value& v = *parsed;
    const std::string type = text_at(v, {"type"});
    if (type == "stream_event" && text_at(v, {"event", "type"}) == "content_block_delta") {
      streamed += text_at(v, {"event", "delta", "text"});
      bytes += json::to_string(types::ChatItem{seq, 0, types::TextBody{streamed, true}}).size();
    } else if (type == "assistant") {
      for (const bj::value& block : at(v, {"message", "content"})->as_array()) {
        if (text_at(block, {"type"}) != "tool_use") continue;
        tools.push_back({++seq, 0,
                         types::ToolBody{text_at(block, {"id"}), text_at(block, {"name"}), *at(block, {"input"}),
                                         std::nullopt, false, false}});
      }
    } else if (type == "user") {
      for (const bj::value& block : at(v, {"message", "content"})->as_array()) {
        const std::string id = text_at(block, {"tool_use_id"});
        for (types::ChatItem& item : tools) {
          auto& tool = std::get<types::ToolBody>(item.body);
          if (tool.id != id) continue;
          tool.result = chat::cap_result(chat::result_text(*at(block, {"content"})));
          tool.done = true;
          bytes += json::to_string(item).size();
        }
      }
    } else if (type == "result") {
      bytes += json::to_string(types::ChatItem{++seq, 0, types::TurnEndBody{false, 1234, 0.5, std::nullopt}}).size();
    }
  }
  return bytes;
}

struct ChatWorld : bench::SessionWorld {
  ChatWorld() : SessionWorld([](const std::filesystem::path& repo) { std::ofstream(repo / "README.md") << "# Shop\n"; }) {
    auto conn = db->lock();
    (void)conn->execute(
        "INSERT INTO session(id, project_id, title, slug, agent, mode, branch, base_ref, worktree_path, "
        "status, hook_token, created_at, updated_at) VALUES (?1, ?2, 'A chat', 's', 'claude-code', 'chat', "
        "'kelvo/b', 'main', '/nowhere', 'running', ?1, 0, 0)",
        {db::Value(kSession), db::Value(project.id)});
  }
};

// The one subscriber: a task on the runtime, as the event socket is, that
// takes each envelope's JSON text and notes when the last tool result and
// the turn_end reach it.
struct Subscriber {
  std::string last_tool;
  std::mutex mu;
  std::condition_variable cv;
  int stage = 0;  // guarded by mu; 1: the last tool is done; 2: turn_end; -1: lagged or closed
  Clock::time_point turn_end_at;  // guarded by mu

  void reach(int s) {
    {
      std::lock_guard lock(mu);
      stage = s;
      if (s == 2) turn_end_at = Clock::now();
    }
    cv.notify_all();
  }

  // Waits until the stage is `s`; false when the subscriber failed or a
  // minute passed (a broken reader fails the run instead of hanging it).
  bool wait_for(int s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return stage == s || stage < 0; }) && stage == s;
  }
};

boost::asio::awaitable<void> subscribe(events::Subscription sub, std::shared_ptr<Subscriber> me) {
  for (;;) {
    auto r = co_await sub.receiver.recv();
    if (r.index() != 0) {
      me->reach(-1);
      co_return;
    }
    const events::SharedEnvelope& env = std::get<0>(r);
    benchmark::DoNotOptimize(env->json().size());
    const auto* e = std::get_if<types::ChatItemEvent>(&env->event);
    if (!e || e->session_id != kSession) continue;
    if (const auto* tool = std::get_if<types::ToolBody>(&e->item.body); tool && tool->done && tool->id == me->last_tool) {
      me->reach(1);
    } else if (std::holds_alternative<types::TurnEndBody>(e->item.body)) {
      me->reach(2);
      co_return;
    }
  }
}

boost::asio::awaitable<void> write_to(std::shared_ptr<process::Child> child, const std::string* bytes) {
  (void)co_await child->write(*bytes);
}

boost::asio::awaitable<void> close_input(std::shared_ptr<process::Child> child) {
  child->close_stdin();
  co_return;
}

void BM_ReaderTurn(benchmark::State& state) {
  ChatWorld w;
  const Turn turn = recorded_turn();
  const std::string last_tool = tool_id(kTools - 1);
  const chat::ReaderServices services{w.svc->sessions, w.svc->chat, w.svc->checkpoints};
  double reader_s = 0, bare_s = 0, last_s = 0;
  std::size_t bytes = 0;

  for (auto _ : state) {
    process::Command cmd;
    cmd.program = "cat";
    cmd.stdin_mode = process::Stdin::piped;
    auto spawned = process::Child::spawn(cmd, w.rt.io().get_executor());
    if (!spawned) {
      state.SkipWithError("cannot start cat");
      return;
    }
    auto child = std::make_shared<process::Child>(std::move(*spawned));
    // `cat` is up and relaying before the clock starts.
    static const std::string kBlank = "\n";
    runtime::block_on(w.rt, write_to(child, &kBlank));
    (void)runtime::block_on(w.rt, child->read_line());

    // As after a message was sent: the turn's end sets the session idle.
    w.svc->sessions->report(kSession, sessions::Signal::TurnStarted);
    auto proc = std::make_shared<chat::ChatProcess>(child, true, std::make_shared<std::atomic<std::uint64_t>>(1));
    auto sub = std::make_shared<Subscriber>();
    sub->last_tool = last_tool;
    runtime::spawn(w.rt, subscribe(w.bus->subscribe_since(std::nullopt), sub), "bench subscriber");
    auto ended = std::make_shared<std::atomic<bool>>(false);

    const auto t0 = Clock::now();
    runtime::spawn(w.rt, [services, proc, ended]() -> boost::asio::awaitable<void> {
      co_await chat::read_chat(services, kSession, proc, nullptr);
      ended->store(true);
      ended->notify_all();
    }, "bench reader");
    runtime::spawn(w.rt, write_to(child, &turn.body), "bench writer");
    const bool tools_done = sub->wait_for(1);
    const auto t_last = Clock::now();
    runtime::spawn(w.rt, write_to(child, &turn.last), "bench writer");
    const bool turn_ended = tools_done && sub->wait_for(2);
    Clock::time_point t_end;
    {
      std::lock_guard lock(sub->mu);
      t_end = sub->turn_end_at;
    }

    runtime::block_on(w.rt, close_input(child));
    ended->wait(false);
    if (!turn_ended) {
      state.SkipWithError("the subscriber lagged, or the reader did not publish the whole turn");
      return;
    }

    const auto b0 = Clock::now();
    bytes += baseline(turn.lines);
    const auto b1 = Clock::now();

    const double t = std::chrono::duration<double>(t_end - t0).count();
    reader_s += t;
    last_s += std::chrono::duration<double>(t_end - t_last).count();
    bare_s += std::chrono::duration<double>(b1 - b0).count();
    state.SetIterationTime(t);
  }
  benchmark::DoNotOptimize(bytes);
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(turn.body.size() + turn.last.size()) * state.iterations());
  if (bare_s > 0) {
    state.counters["bare_ms"] = benchmark::Counter(bare_s * 1e3 / n);
    state.counters["ratio"] = benchmark::Counter(reader_s / bare_s);
    state.counters["last_line_ms"] = benchmark::Counter(last_s * 1e3 / n);
  }
}
BENCHMARK(BM_ReaderTurn)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
