/*
 * Starts real shells through the app's terminal service and checks them from the outside. A test
 * makes a running session, opens a terminal by session id, and compares the process's arguments,
 * environment or working folder under /proc with what it expects. SHELL belongs to the whole test
 * process, so each test that depends on it sets or clears it before the terminal opens. The last
 * test covers openings that fail.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/log/capture.h"
#include "core/pty/proc.h"
#include "core/pty/supervisor.h"
#include "core/app/tests/session_fixture.h"

namespace kelvo::sessions::testing {
namespace {

class TerminalTest : public SessionTest {
 protected:
  std::shared_ptr<pty::Proc> open(const std::string& id) {
    // The service answers with the id under which the supervisor keeps the process, and that id is
    // then looked up. A failed opening is reported here and gives null, so callers assert on the
    // result before using it.
    auto pid = run(app_->terminals->open_terminal(id));
    EXPECT_TRUE(pid) << pid.error().message();
    return pid ? app_->sessions->pty().get(*pid) : nullptr;
  }

  // NUL-separated words of a /proc file of the process.
  static std::vector<std::string> proc_words(const pty::Proc& p, const char* file) {
    const std::string path = "/proc/" + std::to_string(*p.pid()) + "/" + file;
    // The spawn returns once the child executes its program, a moment
    // before the kernel has laid out the program's arguments: until then
    // the file reads empty.
    std::string text;
    EXPECT_TRUE(kelvo::testing::eventually([&] { return !(text = read_file(path)).empty(); })) << path;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      // A NUL closes each word: "/bin/sh\0-l\0" has its first NUL at 7, so the next word starts at
      // 8 and ends at 10, and start then equals the size, 11.
      const std::size_t end = text.find('\0', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  static std::optional<std::string> env_of(const pty::Proc& p, const std::string& name) {
    // The equals sign is part of the prefix, so asking for TERM can't match a longer name such as
    // TERMINFO.
    for (const auto& kv : proc_words(p, "environ"))
      if (kv.rfind(name + "=", 0) == 0) return kv.substr(name.size() + 1);
    return std::nullopt;
  }
};

TEST_F(TerminalTest, OneRunningTerminalPerSession) {
  unsetenv("SHELL");
  const types::Session s = running_session(project_for(make_repo()));
  auto first = open(s.id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind(), "terminal");
  EXPECT_EQ(proc_words(*first, "cmdline"), (std::vector<std::string>{"/bin/sh", "-l"}));
  EXPECT_EQ(env_of(*first, "TERM"), "xterm-256color");
  EXPECT_EQ(env_of(*first, "KELVO_SESSION_ID"), s.id);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*first->pid()) + "/cwd"), fs::path(s.worktree_path));
  // While the first shell runs, opening again hands back its id instead of starting another.
  EXPECT_EQ(*run(app_->terminals->open_terminal(s.id)), first->id());

  ASSERT_TRUE(first->write("exit\n"));
  // The shell has to be gone before the next opening, or the running one would be returned again.
  run(first->wait());
  auto second = open(s.id);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id(), first->id());
}

TEST_F(TerminalTest, ShellThatIsNotTextFallsBackToSh) {
  setenv("SHELL", "/bin/\xff\xfe", 1);
  const types::Session s = running_session(project_for(make_repo()));
  auto term = open(s.id);
  ASSERT_TRUE(term);
  EXPECT_EQ(proc_words(*term, "cmdline"), (std::vector<std::string>{"/bin/sh", "-l"}));
}

TEST_F(TerminalTest, BashGetsItsShortPromptFile) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash here";
  setenv("SHELL", "/bin/bash", 1);
  const types::Session s = running_session(project_for(make_repo()));
  auto term = open(s.id);
  ASSERT_TRUE(term);
  const fs::path rc = data_ / "logs" / s.id / "bashrc";
  EXPECT_EQ(proc_words(*term, "cmdline"), (std::vector<std::string>{"/bin/bash", "--rcfile", rc.string(), "-i"}));
  // Pins the exact length of the prompt file, so a change to its text has to change this number
  // too.
  EXPECT_EQ(read_file(rc).size(), 216u);
}

TEST_F(TerminalTest, ZshIsPointedAtItsOwnStartupFolder) {
  // Any program named zsh gets the start-up folder; sh stands in for it.
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink("/bin/sh", bin / "zsh");
  setenv("SHELL", (bin / "zsh").c_str(), 1);
  setenv("ZDOTDIR", "/users/own/zdotdir", 1);
  const types::Session s = running_session(project_for(make_repo()));
  auto term = open(s.id);
  ASSERT_TRUE(term);
  const fs::path zsh = data_ / "logs" / s.id / "zsh";
  for (const char* f : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) EXPECT_TRUE(fs::exists(zsh / f)) << f;
  EXPECT_EQ(env_of(*term, "ZDOTDIR"), zsh.string());
  EXPECT_EQ(env_of(*term, "KELVO_USER_ZDOTDIR"), "/users/own/zdotdir");
  EXPECT_EQ(proc_words(*term, "cmdline").back(), "-l");
  // The variable would otherwise outlive this test and reach shells started by later tests in the
  // same process.
  unsetenv("ZDOTDIR");
}

TEST_F(TerminalTest, UnwritableStateFolderStillGivesAShell) {
  setenv("SHELL", "/bin/bash", 1);
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash here";
  const types::Session s = running_session(project_for(make_repo()));
  // A file where the state folder should be.
  fs::remove_all(data_ / "logs" / s.id);
  // With a plain file at this path no bashrc can be created below it, so bash starts as an
  // ordinary login shell and one log entry tells why.
  write_file(data_ / "logs" / s.id, "not a folder");
  log::Capture logs;
  auto term = open(s.id);
  ASSERT_TRUE(term);
  EXPECT_EQ(proc_words(*term, "cmdline"), (std::vector<std::string>{"/bin/bash", "-l"}));
  EXPECT_EQ(logs.with_message("short prompt not set up").size(), 1u);
}

TEST_F(TerminalTest, MissingWorktree) {
  const types::Session s = running_session(project_for(make_repo()));
  fs::remove_all(s.worktree_path);
  auto r = run(app_->terminals->open_terminal(s.id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the session's worktree is missing (" + s.worktree_path + ")");
  EXPECT_TRUE(run(app_->terminals->open_terminal("nope")).error().is_not_found());
}

}  // namespace
}  // namespace kelvo::sessions::testing
