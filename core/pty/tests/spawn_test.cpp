/*
 * Starts real programs through spawn_in_pty and checks what they find on the other side:
 * environment, descriptors, signals, session, window size and working folder, and how exits and
 * failed starts come back. The run helper drains the terminal and then reaps, so a test compares
 * printed text and wait status once the child has ended; tests that need the master or the pid
 * call spawn_in_pty themselves. Several scripts read their own state from /proc, which ties the
 * tests to Linux. find_program is also called directly, on a folder tree built on disk.
 */
#include "core/pty/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/support/eventually.h"
#include "testing/support/pids.h"
#include "testing/support/temp_dir.h"

namespace kelvo::pty {
namespace {

// The status is the raw value from waitpid, to be read with the WIF macros; it stays -1 when the
// program never started.
struct Finished {
  std::string output;
  int status = -1;
};

// Reads the terminal until the child side is gone (EIO), then reaps.
Finished run(const PtyCommand& cmd) {
  auto child = spawn_in_pty(cmd);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the caller
  // then gets an empty result.
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  if (!child) return {};
  Finished f;
  char buf[4096];
  while (true) {
    ssize_t n = read(child->master, buf, sizeof buf);
    if (n > 0) {
      f.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(child->master);
  // Reaping comes after the drain: a child with more output than the terminal buffers would block
  // in its write, and waiting for it first would hang.
  waitpid(child->pid, &f.status, 0);
  return f;
}

PtyCommand sh_with_env(std::string script, std::vector<std::pair<std::string, std::string>> env = {}) {
  PtyCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.cwd = "/";
  c.env = std::move(env);
  return c;
}

// The terminal turns "\n" into "\r\n".
std::string lines(std::string s) {
  std::string out;
  for (char ch : s) {
    if (ch != '\r') out.push_back(ch);
  }
  return out;
}

TEST(SpawnTest, TerminalVariablesAndEnvironmentPairs) {
  setenv("KELVO_SPAWN_TEST_INHERITED", "from-core", 1);
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  // X is printed last and is expected empty where no pair sets it, so it must be unset in the
  // test's own environment. The third row shows that an empty value still replaces the default
  // COLORTERM and that the later of two X pairs wins.
  const Case cases[] = {
      {{}, "xterm-256color|truecolor|from-core|\n"},
      {{{"TERM", "dumb"}}, "dumb|truecolor|from-core|\n"},
      {{{"COLORTERM", ""}, {"X", "1"}, {"X", "2"}}, "xterm-256color||from-core|2\n"},
      {{{"KELVO_SPAWN_TEST_INHERITED", "replaced"}}, "xterm-256color|truecolor|replaced|\n"},
  };
  for (const auto& c : cases) {
    auto f = run(sh_with_env("printf '%s|%s|%s|%s\\n' \"$TERM\" \"$COLORTERM\" "
                    "\"$KELVO_SPAWN_TEST_INHERITED\" \"$X\"",
                    c.env));
    EXPECT_EQ(lines(f.output), c.want);
  }
  unsetenv("KELVO_SPAWN_TEST_INHERITED");
}

TEST(SpawnTest, ChildHoldsNoDescriptorAboveTwo) {
  // A descriptor the core leaked without close-on-exec must not reach it.
  int leaked = open("/dev/null", O_RDONLY);
  // A lower number would mean that a standard descriptor was closed in the test itself, and the
  // listing below could not show the leak.
  ASSERT_GE(leaked, 3);
  auto f = run(sh_with_env("ls -1 /proc/$$/fd"));
  close(leaked);
  EXPECT_EQ(lines(f.output), "0\n1\n2\n");
}

TEST(SpawnTest, ChildGetsDefaultSignalsAndEmptyMask) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  // Ignored signals and the blocked mask both survive fork and exec, so the child shows zeros only
  // if the spawn resets them. With the usual Linux numbers, a SIGUSR1 (10) left ignored would show
  // as 200 in SigIgn, and a SIGUSR2 (12) left blocked as 800 in SigBlk.
  sigaction(SIGUSR1, &ign, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  PtyCommand c;
  // Run without a shell in between, so the masks are those the spawn itself left. The bare name
  // also goes through the PATH lookup.
  c.program = "grep";
  c.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  c.cwd = "/";
  auto f = run(c);

  // Restored before the check, so later tests in this process start with the old signal state.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  EXPECT_EQ(lines(f.output), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(SpawnTest, ChildLeadsItsSessionOnTheTerminal) {
  // Fields 5 and 6 of the stat line are the process group and the session; both must equal the
  // shell's pid for it to lead them.
  auto child = spawn_in_pty(sh_with_env("read _ _ _ _ pgrp sid _ < /proc/$$/stat; "
                               "echo $$ $pgrp $sid; stty size; [ -t 0 ] && tty"));
  ASSERT_TRUE(child);
  EXPECT_NE(fcntl(child->master, F_GETFD) & FD_CLOEXEC, 0) << "master must be close-on-exec";
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(child->master, buf, sizeof buf)) > 0) out.append(buf, n);
  close(child->master);
  waitpid(child->pid, nullptr, 0);
  std::string id = std::to_string(child->pid);
  PtyCommand def = sh_with_env("");
  // Only a prefix is compared, since the number after /dev/pts/ differs from run to run. stty
  // prints rows before columns.
  std::string want_prefix = id + " " + id + " " + id + "\n" + std::to_string(def.rows) + " " +
                            std::to_string(def.cols) + "\n/dev/pts/";
  EXPECT_EQ(lines(out).substr(0, want_prefix.size()), want_prefix) << out;
}

TEST(SpawnTest, WindowSizeComesFromTheCommand) {
  auto c = sh_with_env("stty size");
  c.cols = 77;
  c.rows = 9;
  EXPECT_EQ(lines(run(c).output), "9 77\n");
}

TEST(SpawnTest, MissingWorkingFolderFallsBackToHome) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  std::ofstream(dir.path() / "file") << "x";
  std::string home = (dir.path() / "home").string();
  struct Case {
    std::filesystem::path cwd;
    std::string want;
  };
  const Case cases[] = {
      {dir.path(), dir.path().string()},
      {dir.path() / "missing", home},
      {dir.path() / "file", home},  // a file where a folder is expected
  };
  for (const auto& c : cases) {
    auto cmd = sh_with_env("pwd", {{"HOME", home}});
    cmd.cwd = c.cwd;
    EXPECT_EQ(lines(run(cmd).output), c.want + "\n");
  }
  // With no home given there is still some folder to start in, and an empty home counts as none.
  EXPECT_EQ(working_folder(dir.path() / "missing", std::nullopt).empty(), false);
  EXPECT_EQ(working_folder(dir.path() / "missing", ""), working_folder("", std::nullopt));
}

TEST(SpawnTest, ExitStatusAndSignalReachTheWaiter) {
  auto f = run(sh_with_env("exit 7"));
  EXPECT_TRUE(WIFEXITED(f.status));
  EXPECT_EQ(WEXITSTATUS(f.status), 7);
  // The shell signals itself, so the waiter sees the signal and not an exit code made from it by
  // an outer shell.
  f = run(sh_with_env("kill -TERM $$"));
  EXPECT_TRUE(WIFSIGNALED(f.status));
}

TEST(SpawnTest, StartFailuresNameTheProgram) {
  PtyCommand c;
  c.cwd = "/";
  c.program = "/nonexistent/agent";
  auto r = spawn_in_pty(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "starting /nonexistent/agent: No such file or directory");

  c.program = "no-such-agent-program";
  // The command's own PATH is the one searched and quoted in the error, not the one of the test
  // process.
  c.env = {{"PATH", "/nonexistent-a:/nonexistent-b"}};
  r = spawn_in_pty(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "starting no-such-agent-program: Unable to spawn no-such-agent-program because:\n"
            "No viable candidates found in PATH /nonexistent-a:/nonexistent-b");
}

// A terminal's program ends with the core that started it, whatever ends
// the core, even one that ignores the terminal's hangup.
TEST(SpawnTest, TheProgramEndsWithAKilledCore) {
  const pid_t child = testing::started_by_a_killed_parent([] {
    PtyCommand c;
    c.cwd = "/";
    c.program = "sh";
    // An ignored signal stays ignored across exec, and exec keeps the pid, so the pid returned
    // below is that of the sleep.
    c.args = {"-c", "trap '' HUP; echo ready; exec sleep 1000"};
    auto spawned = spawn_in_pty(c);
    if (!spawned) return -1;
    // Killed only once the hangup is ignored: the hangup alone must not be
    // what ends it.
    std::string seen;
    char buf[256];
    // The text is gathered because one read may return only part of the word.
    while (seen.find("ready") == std::string::npos) {
      const ssize_t n = read(spawned->master, buf, sizeof buf);
      if (n <= 0) return -1;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return spawned->pid;
  });
  // The -1 returned on a failed start or an early end of output stops the test here, before it is
  // taken for a pid.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::eventually([&] { return !testing::pid_running(child); }))
      << "the program " << child << " outlived the core";
}

TEST(FindProgramTest, ReportsEveryCandidateFolder) {
  testing::TempDir dir;
  auto d = dir.path();
  std::filesystem::create_directories(d / "a" / "tool");  // a folder named like it
  std::filesystem::create_directories(d / "b");
  std::filesystem::create_directories(d / "c");
  std::filesystem::create_directories(d / "rel");
  std::ofstream(d / "b" / "tool") << "#!/bin/sh\n";  // not executable
  std::ofstream(d / "c" / "tool") << "#!/bin/sh\n";
  chmod((d / "c" / "tool").c_str(), 0755);
  std::ofstream(d / "rel" / "tool") << "#!/bin/sh\n";
  chmod((d / "rel" / "tool").c_str(), 0700);
  std::ofstream(d / "tool") << "#!/bin/sh\n";
  chmod((d / "tool").c_str(), 0755);
  std::string a = (d / "a").string(), b = (d / "b").string(), c = (d / "c").string();

  struct Case {
    std::optional<std::string> path;
    std::string want;  // the path found, or the error
  };
  // The folders are tried in order and the first usable file wins; the reasons for passing over a
  // candidate show only when none is found. For a::b:c, the folder named tool in a is passed over,
  // then the empty piece gives the tool in the working folder, and b and c no longer matter.
  const Case cases[] = {
      {std::nullopt, "Unable to spawn tool because:\nUnable to resolve the PATH"},
      {"", (d / "tool").string()},  // an empty piece is the working folder
      {"/nonexistent", "Unable to spawn tool because:\nNo viable candidates found in PATH "
                       "/nonexistent"},
      {a + ":" + b,
       "Unable to spawn tool because:\n" + a + "/tool exists but is a directory.\n" + b +
           "/tool exists but is not executable.\nNo viable candidates found in PATH " + a + ":" +
           b},
      {a + "::" + b + ":" + c, (d / "tool").string()},
      {a + ":" + b + ":" + c, c + "/tool"},
      {"rel:" + c, (d / "rel" / "tool").string()},  // relative to the working folder
  };
  for (const auto& cs : cases) {
    auto r = find_program("tool", d, cs.path);
    EXPECT_EQ(r ? *r : r.error().message(), cs.want) << cs.path.value_or("<unset>");
  }
  // A name with a slash skips the search: it comes back unchanged, though PATH is unset and no
  // such file exists.
  EXPECT_EQ(*find_program("./x/y", d, std::nullopt), "./x/y");
}

}  // namespace
}  // namespace kelvo::pty
