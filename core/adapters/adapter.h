// The agent adapter interface: what the session service needs to know to run
// one kind of agent in a terminal and to follow it.
//
// An adapter says what its agent can do (`capabilities`), how its program is
// found and probed (`info`), which command line starts or resumes it and
// which files it needs (`launch`), which command line runs its long-lived
// chat process (`chat_command`), whether the session status comes from
// hooks or from watching its output (`uses_heuristics`, `heuristics`,
// `attention_patterns`, `sign_in_patterns`, `read_screen`), what a hook call of its agent means (`parse_hook`),
// how its agent writes a session title (`title_command`, `title_from_reply`),
// and which keys interrupt it and submit typed input. The session service
// asks these instead of testing agent ids. Adapters hold no mutable state:
// every operation may be called from any thread. `info` of the command-line
// agents runs their program with "--version" and waits for it, so callers
// run it off the asynchronous runtime's threads; `title_command` looks the
// program up on the PATH.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-types/system.h"
#include "base/result.h"
#include "config/repo_config.h"
#include "core/adapters/hook_signal.h"
#include "core/adapters/screen_reading.h"
#include "core/adapters/screen_rules.h"

namespace kelvo::adapters {

// What the session service passes to `AgentAdapter::launch`.
struct LaunchContext {
  std::string session_id;
  std::filesystem::path worktree;  // the child's working folder
  std::string prompt;              // may be empty
  std::filesystem::path state_dir; // the session's state folder, already created
  std::string hook_command;        // the command line agent hooks run
  std::optional<std::string> model;
  std::optional<std::string> resume_id;  // the agent's own conversation id, if recorded
  // The `[agents.<id>]` entry of the session's effective configuration whose
  // key is the session's agent id.
  std::optional<config::AgentConfig> agent_config;
  bool resume = false;  // continue the previous conversation
};

// The conversation a chat process takes up: an earlier one to resume, or a
// new one under an id the core chose (and stored) before the start.
struct ChatConversation {
  std::string id;
  bool resume = false;
};

// What the chat service passes to `AgentAdapter::chat_command`: everything
// already decided, so that building the command line is pure.
struct ChatLaunchContext {
  std::optional<std::string> permission_mode;  // the session's; the agent's default without
  std::string context;                         // the system-prompt addition
  // Where the addition is written, privately, when it is too long for the
  // command line (the user's instructions, a team's notes).
  std::filesystem::path context_file;
  std::filesystem::path mcp_config;            // the tool-server file
  std::vector<std::string> denied_reads;       // rules the agent must never read past
  std::filesystem::path uploads_dir;           // the session's own project's uploads folder
  std::optional<std::string> effort;           // the session's, as stored (unchecked)
  std::optional<std::string> model;            // the session's
  std::optional<std::string> agent_model;      // the agent entry's, used when the session has none
  std::vector<std::string> agent_args;         // the agent entry's, already filtered
  // The conversation (a Codex thread) to resume, or a new one.
  ChatConversation conversation;
  // For an agent that runs one process per turn, which gets the whole turn
  // on its command line:
  std::string tool_bridge;                // the program it starts as the core's tool server
  std::filesystem::path hook_url_file;    // the private file that holds the session's hook URL
  std::string prompt;                     // the turn's whole text
};

// A chat process's program and arguments, and what the start needs besides:
// a text too long for one argument goes to the program another way.
struct ChatCommand {
  std::string program;
  std::vector<std::string> args;
  // Written privately (mode 0600) before the start.
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  // Written to the standard input of a process of one turn, which is then
  // closed; without, its input is the null device.
  std::optional<std::string> input;
};

// What `AgentAdapter::launch` gives back to be started.
struct LaunchSpec {
  std::string program;
  std::vector<std::string> args;
  // Added after the session environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Written privately (mode 0600) by the session service before the start.
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  // The conversation id chosen at launch, to be recorded on the session.
  std::optional<std::string> agent_session_id;
  // Typed into the terminal once the agent is ready, instead of passing the
  // prompt on the command line.
  std::optional<std::string> prompt_to_type;
};

// How an output-watched agent's status is judged.
struct Heuristics {
  // Found in the tail of the output, it means the agent waits for input.
  std::optional<std::string> prompt_regex;
  // Seconds without output after which the session counts as quiet.
  std::uint64_t idle_seconds = 4;
};

// How a chat session runs the agent's program.
enum class ChatRun {
  // No chat mode: the agent runs in terminal sessions only.
  none,
  // One long-lived stream-JSON process (`AgentAdapter::chat_command`),
  // launched when the session starts; it serves every message.
  long_lived,
  // One process per turn, started by that turn's message: nothing is
  // launched when the session starts.
  per_turn,
};

// What an agent can do in a session.
struct Capabilities {
  bool terminal = true;  // runs in a terminal session (every agent does)
  // Whether a session may be created in chat mode, and how it runs.
  ChatRun chat = ChatRun::none;
  // Reports its state through the core's hook command, so its status is
  // exact; without, it is judged by its terminal output.
  bool hooks = false;
  // Its hooks also report a failed turn, with the words it showed: a
  // failure its screen draws without words the reader knows waits for them.
  bool failure_hooks = false;
  // Writes a title for a new session from its prompt (`title_command`).
  bool titles = false;
};

// A one-shot run of an agent's program that answers with a title on its
// standard output. The caller chooses the folder and time limit.
struct TitleCommand {
  std::string program;
  std::vector<std::string> args;
  // The prompt on standard input (then closed), when it is too long for
  // one argument; without, the input is the null device. (A title's task
  // is cut well short of that.)
  std::optional<std::string> input;
};

class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;

  // The agent id a session names ("claude-code", "shell", a custom key...).
  virtual std::string id() const = 0;
  virtual std::string name() const = 0;
  virtual types::AgentInfo info() const = 0;
  virtual Result<LaunchSpec> launch(const LaunchContext& context) const = 0;
  virtual Capabilities capabilities() const { return {}; }
  // The command line of a session's chat process: the long-lived one
  // (`ChatRun::long_lived`) or the one of a single turn (`ChatRun::per_turn`).
  // Fails when the program is not found, or for an agent without chat.
  virtual Result<ChatCommand> chat_command(const ChatLaunchContext& /*context*/) const {
    return Error::internal(name() + " runs no long-lived chat process");
  }
  // The longest first prompt, in bytes, the agent can be started with;
  // nothing when a prompt of any length reaches it. A session with a
  // longer one is refused before anything of it is made.
  virtual std::optional<std::size_t> prompt_limit() const { return std::nullopt; }
  // Whether the agent takes `name` as a model: a name already trimmed,
  // without white space and without a trailing "[1m]". Any name unless the
  // agent says otherwise.
  virtual bool accepts_model(std::string_view /*name*/) const { return true; }
  // True when the status is derived from terminal output, false when the
  // agent reports through hooks.
  bool uses_heuristics() const { return !capabilities().hooks; }
  // Bytes that stop the agent's turn and leave it running, however often
  // they are sent: Ctrl-C unless the agent says otherwise.
  virtual std::string interrupt_keys() const { return "\x03"; }
  // How many times one interrupt sends `interrupt_keys`, each once the
  // screen has redrawn after the last: a program that asks for a second
  // press before it stops a turn says 2.
  virtual int interrupt_presses() const { return 1; }
  // For a program that needs several presses: how long after one it
  // still takes the next as part of the same stop (it asks for it that
  // long); nothing for the turn's own wait.
  virtual std::optional<std::chrono::milliseconds> next_press_within() const { return std::nullopt; }
  // Whether a message sent may still stand in the program's box when a
  // stop comes: the program takes it from there a moment after its keys
  // and begins the turn after that, and a press in between stops nothing.
  // An interrupt then waits until the turn shows before it presses, as it
  // does, for every program, for a message taken whose turn shows nothing
  // yet.
  virtual bool stop_waits_for_turn() const { return false; }
  // The program reads no keys before it switched to its own (alternate)
  // screen and drew there: keys typed before are lost, even while the
  // terminal still echoes them.
  virtual bool keys_wait_for_its_screen() const { return false; }
  // The program keeps the keys typed while it still loads and shows them
  // in its box once its prompt is up (Codex, over "Waiting for startup"):
  // a message that waited out the loading goes in. Others drop them, and
  // such a message is refused.
  virtual bool keeps_keys_while_loading() const { return false; }
  // The program's own key that cancels just the question on its screen (a
  // dialog's "no"/"cancel"), leaving the program running; nothing when it
  // has none, and an interrupt then leaves the question to the user.
  virtual std::optional<std::string> question_cancel_keys() const { return std::nullopt; }
  // Keys that empty the program's input box (what it put back after a
  // stopped turn, or a message typed before a dialog came up); nothing when
  // it has none the core knows.
  virtual std::optional<std::string> clear_box_keys() const { return std::nullopt; }
  // Whether a turn stopped before its answer gives its message back to the
  // input box, a moment after the program drew its prompt again with the
  // box empty.
  virtual bool stop_gives_message_back() const { return false; }
  // Whether a stopped turn leaves the messages queued behind it to run: the
  // program starts the next one as its own turn at the stop, instead of
  // giving them back to its input box.
  virtual bool stop_runs_queued() const { return false; }
  // Whether the program answers the messages queued behind a turn together,
  // in one turn that its hooks end with one stop, where its hooks report
  // each prompt as it is queued.
  virtual bool answers_queued_together() const { return false; }
  // Whether its hooks may miss a turn's end, whatever the message (so the
  // prompt standing after work tells it where no hook did by then).
  virtual bool hooks_may_miss_end() const { return false; }
  // Whether the program may draw the answer of a message it took under its
  // prompt, with no working row (a prompt that changed with the box empty,
  // right after a message, is that answer), where it reports no turns
  // through hooks.
  virtual bool answer_under_prompt() const { return false; }
  // Its reader says which message a failure's banner stands under
  // (`ScreenReading::under`), finding none only where that scrolled away.
  virtual bool banner_names_its_message() const { return false; }
  // Keys that close the menu the program opens under its box for `text`
  // (a list of its commands it would take the submit keys as a choice
  // from), typed once the menu settled and before the submit keys, so that
  // the text goes out as typed; nothing when `text` opens none.
  virtual std::optional<std::string> menu_close_keys(std::string_view /*text*/) const { return std::nullopt; }
  // Bytes written after typed input to submit it.
  virtual std::string submit_keys() const { return "\r"; }
  virtual Heuristics heuristics() const { return {}; }
  // Screen texts that mean the agent asks the user whether to trust the
  // folder it works in.
  virtual std::vector<std::string> attention_patterns() const { return {}; }
  // Screen texts that mean the agent wants the user to sign in first.
  virtual std::vector<std::string> sign_in_patterns() const { return {}; }
  // The reader of the program's own screens (screen_rules.h), for an
  // adapter that knows them; nothing else. The one thing an adapter says of
  // its screens: what it reads, whether it knows its prompt and whether the
  // screen is kept at all all follow from it and the lists above.
  virtual const ScreenReader* own_reader() const { return nullptr; }
  // What the agent's rendered screen shows (screen_reading.h): as its own
  // reader reads it, else only the questions the two lists above name.
  // Only what the agent does not report through hooks matters here: hooks
  // stay the word on what they report.
  ScreenReading read_screen(const pty::ScreenShot& shot) const {
    if (const ScreenReader* reader = own_reader()) return reader->read(shot);
    return question_from_patterns(shot, sign_in_patterns(), attention_patterns());
  }
  // Whether it knows its program's prompt (it has its own reader): then a
  // screen it reads as nothing yet is one the program still loads (and
  // would lose keys typed into), and a message waits for the prompt.
  bool knows_its_prompt() const { return own_reader() != nullptr; }
  // Where its program's frame puts each part of `shot`; nothing without a
  // reader of its own. Tests write other states' words into the transcript
  // and hold the reading.
  ScreenFrame screen_frame(const pty::ScreenShot& shot) const {
    const ScreenReader* reader = own_reader();
    return reader ? reader->frame(shot) : ScreenFrame{};
  }
  // Whether its screen's shots take the cells' backgrounds: as its own
  // reader asks.
  pty::Backgrounds screen_backgrounds() const {
    const ScreenReader* reader = own_reader();
    return reader ? reader->backgrounds() : pty::Backgrounds::skip;
  }
  // Whether anything the agent's screen shows can change what the core
  // makes of it: a reader of its own, a question pattern, or a prompt
  // pattern. Without one (a plain shell), the screen is not kept: what
  // matters is only whether output came, and a screen of cells would cost
  // some 300 KB per terminal for nothing.
  bool reads_screen() const {
    return own_reader() != nullptr || !attention_patterns().empty() || !sign_in_patterns().empty() ||
           heuristics().prompt_regex.has_value();
  }
  // What a call of the session's hook command means. Every agent reads the
  // shapes `parse_hook_payload` knows: the hook address is the session's,
  // not the agent's, and whatever runs in the session may call it.
  virtual HookSignal parse_hook(const boost::json::value& payload) const {
    return parse_hook_payload(payload);
  }
  // The run that asks the agent for a title of a task (the session's
  // prompt, already trimmed); nothing when the agent writes no titles
  // (`capabilities().titles` is false) or its program is not found.
  virtual std::optional<TitleCommand> title_command(std::string_view /*task*/) const {
    return std::nullopt;
  }
  // The title in the output of a successful `title_command` run; empty
  // when there is none.
  virtual std::string title_from_reply(std::string_view /*reply*/) const { return {}; }
};

}  // namespace kelvo::adapters
