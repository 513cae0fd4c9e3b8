// The session tools a chat agent calls through its hook token: what they
// answer, what they refuse, and what they leave in the session's worktree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/fixture.h"

namespace kelvo::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Calls the session tools the way an agent does, by posting JSON to a URL that holds the session's
// hook token, and compares the answers word for word. A Caller bundles what such a call needs with
// the worktree, so that tests can set up files there and inspect them afterwards. HTTP status and
// tool outcome are kept apart: a tool that refuses still answers 200 with its error flag set,
// while a token that is no longer valid gives 404. Tests that poll or run calls in parallel do so
// against the one core of the fixture.
struct Answer {
  int status = 0;
  bool is_error = false;
  std::string text;
};

// A shell session, as the agent sees it: its hook token and its worktree.
struct Caller {
  std::string id;
  std::string token;
  fs::path worktree;
};

// Counts line feeds plus one, which suits answers without a final line feed: "a\nb" gives 2. Empty
// text has no line at all.
std::size_t line_count(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

class HttpSessionToolsTest : public CoreTest {
 protected:
  // New files get their mode from the umask the core inherits.
  void SetUp() override {
    // Set before the core starts, as a process takes over its parent's mask at that point. With
    // 022 a new file of mode 0666 ends up as 0644, whatever the developer's own mask is.
    old_umask_ = ::umask(022);
    CoreTest::SetUp();
  }
  void TearDown() override {
    // The core is stopped under the test's mask; only then does the old one come back for later
    // tests in this process.
    CoreTest::TearDown();
    ::umask(old_umask_);
  }

  Caller shell_session(const std::map<std::string, std::string>& files = {}) {
    auto project = add_project("repo", files);
    return shell_session_of(text_of(project, "id"));
  }

  Caller shell_session_of(const std::string& project_id) {
    auto created = create_session(
        json::serialize(json::object{{"project_id", project_id}, {"prompt", "tools"}, {"agent", "shell"}}));
    const std::string id = text_of(created, "id");
    // The wait makes sure the worktree exists before its path is handed out, as the tests write
    // into it at once.
    auto s = wait_session(id, [](const json::object& x) { return text_of(x, "status") == "running"; }, "running");
    return {id, read_db("SELECT hook_token FROM session WHERE id = '" + id + "'"), text_of(s, "worktree_path")};
  }

  Reply post_tool(const Caller& c, const std::string& tool, const std::string& body) {
    // The client carries no login, so the token in the path is all that opens the tool. The tool
    // name goes in unescaped, and a caller has to encode a slash itself.
    return core->anonymous().send("POST", "/hooks/" + c.token + "/tools/" + tool, body,
                                  {{"Content-Type", "application/json"}});
  }

  Answer call(const Caller& c, const std::string& tool, const std::string& body = "{}") {
    const Reply r = post_tool(c, tool, body);
    Answer a{r.status};
    // Other statuses may come without a JSON body, so nothing is parsed and the text stays empty.
    if (r.status != 200) return a;
    const auto answer = r.json().as_object();
    a.is_error = answer.at("is_error").as_bool();
    a.text = text_of(answer, "text");
    return a;
  }

 private:
  mode_t old_umask_ = 022;
};

TEST_F(HttpSessionToolsTest, SimpleToolsAnswerAndRefuseInTheirOwnWords) {
  const Caller c = shell_session();
  const json::object record = session(c.id);

  auto info = call(c, "session_info");
  ASSERT_FALSE(info.is_error) << info.text;
  // The agent gets the record as indented text with "base" first and, as the next check shows, no
  // line feed after the closing brace.
  EXPECT_EQ(info.text.rfind("{\n  \"base\": ", 0), 0u) << info.text;
  EXPECT_EQ(info.text.substr(info.text.rfind('\n')), "\n}") << info.text;
  const auto parsed = json::parse(info.text).as_object();
  EXPECT_EQ(text_of(parsed, "branch"), text_of(record, "branch"));
  EXPECT_EQ(text_of(parsed, "worktree"), c.worktree.string());
  EXPECT_EQ(parsed.at("ports"), record.at("ports"));
  EXPECT_EQ(parsed.at("services"), json::array());

  struct Case {
    std::string tool, body;
    bool is_error;
    std::string text;  // the whole answer, or its start when it ends in "…"
  };
  // The rows run in order on one session: the blank title is refused after "Fix the login" was
  // set, and the title check after the loop shows that it changed nothing. "..%2Fx" arrives
  // decoded but as one name, and setup_run accepts a body that is not an object.
  const Case cases[] = {
      {"..%2Fx", "{}", true, "unknown tool ../x"},
      {"set_title", R"({"title":"Fix the login"})", false, "Renamed."},
      {"set_title", R"({"title":"  "})", true, "the title is empty"},
      {"setup_run", "[1]", true, "this project has no [setup] script in kelvo.toml"},
      {"service_define", R"({"name":"a b","cmd":"sleep 1"})", true, "name must be letters, digits, - or _"},
      {"service_define", R"({"name":"","cmd":"sleep 1"})", true, "name must be letters, digits, - or _"},
      {"service_define", R"({"name":"w","cmd":" \t "})", true, "cmd is empty"},
      {"service_define", R"({"name":"w","cmd":"sleep 1","cwd":" ../up "})", true, R"(invalid path "../up")"},
      {"service_logs", R"({"name":"../x"})", true, "name must be letters, digits, - or _"},
      {"service_logs", R"({"name":"never"})", true, "no logs for never yet; start it first: No such file…"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tool + " " + k.body);
    const Answer a = call(c, k.tool, k.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.is_error, k.is_error);
    if (k.text.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is taken from a string rather
      // than assumed to be 1.
      const std::string start = k.text.substr(0, k.text.size() - std::string("…").size());
      EXPECT_EQ(a.text.rfind(start, 0), 0u) << a.text;
    } else {
      EXPECT_EQ(a.text, k.text);
    }
  }
  EXPECT_EQ(text_of(session(c.id), "title"), "Fix the login");
  // The refused definitions wrote nothing.
  EXPECT_FALSE(fs::exists(c.worktree / "kelvo.toml"));

  // Once archived, the token opens no tool.
  ASSERT_EQ(api->post("/api/v1/sessions/" + c.id + "/archive", R"({"discard_changes":true})").status, 204);
  // Even an unknown tool gets a bare 404 here and not "unknown tool", so the token is judged
  // before the name.
  for (const std::string tool : {"session_info", "set_title", "no_such_tool"}) {
    const Reply gone = post_tool(c, tool, R"({"title":"x"})");
    EXPECT_EQ(gone.status, 404) << tool;
    EXPECT_TRUE(gone.body.empty()) << tool;
  }
}

TEST_F(HttpSessionToolsTest, ServiceLogsGiveTheLastLinesAskedFor) {
  const Caller c = shell_session();
  // The log is placed where the core looks for it, and no service named web is defined: the file
  // alone is enough for service_logs.
  const fs::path dir = core->data_dir() / "logs" / c.id;
  fs::create_directories(dir);
  std::string log;
  for (int i = 1; i < 500; ++i) log += "line " + std::to_string(i) + "\n";
  // The last line has colour codes and a carriage return, both of which must be gone from the
  // answer. The loop above wrote 499 lines, so this is the 500th.
  log += "\x1b[32mline 500\x1b[0m\r\n";
  write_file(dir / "run-web.log", log);

  struct Case {
    std::string lines;  // the JSON value; empty: no `lines`
    std::size_t count;
  };
  // Whole numbers are held between 1 and 400, so 0 gives 1 and 5000 gives 400. A negative number,
  // a fraction, a string, null or no value at all falls back to 80.
  const Case cases[] = {{"0", 1},     {"7", 7},       {"5000", 400}, {"-3", 80},
                        {"2.5", 80},  {"\"10\"", 80}, {"null", 80},  {"", 80}};
  for (const auto& k : cases) {
    SCOPED_TRACE("lines " + k.lines);
    const std::string body = k.lines.empty() ? R"({"name":"web"})" : R"({"name":"web","lines":)" + k.lines + "}";
    const Answer a = call(c, "service_logs", body);
    ASSERT_FALSE(a.is_error) << a.text;
    EXPECT_EQ(line_count(a.text), k.count);
    EXPECT_EQ(a.text.rfind("line " + std::to_string(501 - k.count), 0), 0u) << a.text.substr(0, 40);
    EXPECT_TRUE(a.text.ends_with("\nline 500") || a.text == "line 500") << a.text;
  }
}

// A service tool that names no service, or one the session does not have,
// is an error: the agent must never read that a server stopped when none
// was there.
TEST_F(HttpSessionToolsTest, ServiceToolsNeedTheNameOfAServiceTheSessionHas) {
  const Caller c = shell_session();
  // The command sleeps long enough to be still running when the table reaches its first successful
  // stop.
  const Answer web = call(c, "service_define", R"({"name":"web","cmd":"sleep 30"})");
  ASSERT_FALSE(web.is_error) << web.text;

  struct Case {
    std::string tool, body;
    bool is_error;
    std::string text;
  };
  // A name of the wrong type is treated like no name at all. The order of the last two rows
  // matters, as the second stop finds the service already stopped by the first.
  const Case cases[] = {
      {"service_stop", R"({"name":"nope"})", true, "no service named nope"},
      {"service_stop", "{}", true, "name is required"},
      {"service_stop", R"({"name":""})", true, "name is required"},
      {"service_stop", R"({"name":7})", true, "name is required"},
      {"service_start", "{}", true, "name is required"},
      {"service_start", R"({"name":null})", true, "name is required"},
      {"service_logs", "{}", true, "name is required"},
      {"service_logs", R"({"name":["web"]})", true, "name is required"},
      {"service_stop", R"({"name":"web"})", false, "Stopped web."},
      // Defined but no longer running: still a service of the session.
      {"service_stop", R"({"name":"web"})", false, "Stopped web."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tool + " " + k.body);
    const Answer a = call(c, k.tool, k.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.is_error, k.is_error);
    EXPECT_EQ(a.text, k.text);
  }
}

TEST_F(HttpSessionToolsTest, ServiceDefineAddsTheServiceToKelvoTomlAndStartsIt) {
  const Caller c = shell_session();
  const fs::path file = c.worktree / "kelvo.toml";

  const Answer web = call(c, "service_define", R"({"name":"web2","cmd":"echo \"hi\"; sleep 30"})");
  EXPECT_FALSE(web.is_error) << web.text;
  EXPECT_EQ(web.text, "Started web2. Saved as [run.web2] in kelvo.toml.");
  // The quotes of the command are escaped for TOML, and the section starts with a blank line even
  // in a new file.
  EXPECT_EQ(read_file(file), "\n[run.web2]\ncmd = \"echo \\\"hi\\\"; sleep 30\"\n");
  EXPECT_EQ(kelvo::testing::file_mode(file), 0644u);

  // The second call has another command, so silently replacing the first definition would show up
  // in the file; it has to be refused.
  const Answer again = call(c, "service_define", R"({"name":"web2","cmd":"sleep 5"})");
  EXPECT_TRUE(again.is_error);
  EXPECT_EQ(again.text, "web2 is already defined in kelvo.toml; use service_start");

  // TOML forbids a raw DEL: it is written escaped, and the file still reads.
  const Answer del = call(c, "service_define",
                          R"({"name":"del","cmd":"sleep 30 # a)" "\x7f" R"(b","url":" http://localhost:1 "})");
  EXPECT_FALSE(del.is_error) << del.text;
  EXPECT_EQ(del.text, "Started del. It will be at http://localhost:1. Saved as [run.del] in kelvo.toml.");
  EXPECT_TRUE(read_file(file).ends_with("\n[run.del]\ncmd = \"sleep 30 # a\\u007fb\"\nurl = \"http://localhost:1\"\n"))
      << read_file(file);

  // Two definitions at once both stay.
  std::vector<Answer> both(2);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the threads run; each
    // thread writes only its own slot.
    callers.emplace_back([&, i] {
      both[i] = call(c, "service_define", R"({"name":"par)" + std::to_string(i) + R"(","cmd":"sleep 30"})");
    });
  }
  for (auto& t : callers) t.join();
  for (const Answer& a : both) EXPECT_FALSE(a.is_error) << a.text;
  const std::string text = read_file(file);
  // Either call may write first, so each section is searched for on its own. Losing one would mean
  // that both calls had started from the same old text.
  EXPECT_NE(text.find("\n[run.par0]\ncmd = \"sleep 30\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[run.par1]\ncmd = \"sleep 30\"\n"), std::string::npos) << text;

  // The record lists every defined service with its command.
  const auto info = json::parse(call(c, "session_info").text).as_object();
  std::vector<std::string> names;
  for (const auto& s : info.at("services").as_array()) names.push_back(text_of(s, "name"));
  // Sorted because the test does not fix the order in which services are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"del", "par0", "par1", "web2"}));
}

TEST_F(HttpSessionToolsTest, ServiceDefineNeverLosesTheUsersFile) {
  const Caller c = shell_session();
  const fs::path file = c.worktree / "kelvo.toml";
  const fs::path outside = tmp / "outside.toml";
  // One byte over the limit, 1048577 in all. A run of '#' is a valid TOML comment, so size is the
  // only ground for refusing it.
  const std::string big((std::size_t{1} << 20) + 1, '#');

  struct Case {
    std::string what, name;
    std::function<void()> prepare;
    std::string error;  // empty: the definition succeeds; else the start of its error
    fs::path written;   // the file that holds the text afterwards
    std::string text;   // its text afterwards
    unsigned mode;  // 0: `written` is a folder that stays empty
  };
  // All rows work on one session, and each uses a service name of its own so that it cannot clash
  // with an earlier definition.
  const Case cases[] = {
      {"a file of mode 0640 without a final line feed", "keep",
       [&] {
         // Without a final line feed the new section could run into the last line. The expected
         // text has the line ended and a blank line added, and the mode 0640 has to survive the
         // rewrite.
         write_file(file, "[project]\nname = \"x\"");
         fs::permissions(file, static_cast<fs::perms>(0640));
       },
       "", file, "[project]\nname = \"x\"\n\n[run.keep]\ncmd = \"sleep 30\"\n", 0640},
      {"a link inside the worktree", "linked",
       [&] {
         fs::create_directories(c.worktree / "conf");
         write_file(c.worktree / "conf" / "real.toml", "# mine\n");
         // The link is relative and stays within the worktree, so the new section belongs in its
         // target, after the text already there.
         fs::create_symlink("conf/real.toml", file);
       },
       "", c.worktree / "conf" / "real.toml", "# mine\n\n[run.linked]\ncmd = \"sleep 30\"\n", 0644},
      {"a link outside the worktree", "out",
       [&] {
         // The target lies beside the worktree, so following the link would change a file that is
         // not part of the repository. Its text has to stay as it is.
         write_file(outside, "# outside\n");
         fs::create_symlink(outside, file);
       },
       "kelvo.toml is a link outside the repository", outside, "# outside\n", 0644},
      {"a folder", "dir", [&] { fs::create_directory(file); },
       "cannot read kelvo.toml: Is a directory (os error 21)", file, "", 0},
      {"a file over 1 MiB", "big", [&] { write_file(file, big); }, "cannot read kelvo.toml: file too large", file, big,
       0644},
      {"a text that would not parse", "bad", [&] { write_file(file, "[project\n"); },
       "that would make kelvo.toml invalid: ", file, "[project\n", 0644},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // remove_all takes away a file, a folder or just the link itself without following it, so each
    // row starts without a kelvo.toml whatever the last one left.
    fs::remove_all(file);
    k.prepare();
    const Answer a = call(c, "service_define", R"({"name":")" + k.name + R"(","cmd":"sleep 30"})");
    if (k.error.empty()) {
      EXPECT_FALSE(a.is_error) << a.text;
    } else {
      EXPECT_TRUE(a.is_error);
      EXPECT_EQ(a.text.rfind(k.error, 0), 0u) << a.text;
    }
    if (k.mode == 0) {
      EXPECT_TRUE(fs::is_directory(k.written) && fs::is_empty(k.written));
      continue;
    }
    const std::string now = read_file(k.written);
    // Compared inside EXPECT_TRUE so that a mismatch in the file over 1 MiB prints 200 characters
    // and not the whole text.
    EXPECT_TRUE(now == k.text) << now.substr(0, 200);
    EXPECT_EQ(kelvo::testing::file_mode(k.written), k.mode);
    // Replacing the path with a new file would keep the text but turn the user's link into a plain
    // file.
    if (k.what.starts_with("a link")) {
      EXPECT_TRUE(fs::is_symlink(file));
    }
  }
}

TEST_F(HttpSessionToolsTest, CheckpointLabelsFollowTheArgument) {
  const Caller c = shell_session();
  const std::string list = "/api/v1/sessions/" + c.id + "/checkpoints";
  // The shell's first quiet spell takes a checkpoint of its own; the test
  // begins after it, so that no other snapshot takes its changes.
  wait_session(c.id, [](const json::object& x) { return text_of(x, "status") != "running"; }, "quiet");
  ASSERT_TRUE(eventually([&] { return api->get(list).body.find("Agent went quiet") != std::string::npos; }))
      << api->get(list).body;

  struct Case {
    std::string body, label;
  };
  // Only a label that is not a string, or none, gets the default. An empty string is a label of
  // its own, and spaces around a label are kept.
  const Case cases[] = {
      {R"({"label":5})", "Saved by the agent"},
      {"{}", "Saved by the agent"},
      {R"({"label":""})", ""},
      {R"({"label":" before the refactor "})", " before the refactor "},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    // Each row needs a change of its own, since a checkpoint without one is not saved, as the last
    // line of the test shows.
    write_file(c.worktree / ("change-" + std::to_string(n++) + ".txt"), "x");
    const Answer made = call(c, "checkpoint", k.body);
    ASSERT_FALSE(made.is_error) << made.text;
    ASSERT_EQ(made.text.rfind("Saved checkpoint #", 0), 0u) << made.text;
    // "Saved checkpoint #" has 18 characters and one more follows the number. An answer of 21
    // characters therefore gives substr(18, 2), a two-digit number.
    const std::string seq = made.text.substr(18, made.text.size() - 19);
    bool found = false;
    for (const auto& cp : api->get(list).array()) {
      if (std::to_string(cp.at("seq").as_int64()) == seq) {
        found = true;
        EXPECT_EQ(text_of(cp, "label"), k.label);
      }
    }
    EXPECT_TRUE(found) << seq;
  }
  EXPECT_EQ(call(c, "checkpoint").text, "Nothing changed since the last checkpoint.");
}

TEST_F(HttpSessionToolsTest, SetupRunShowsTheEndOfTheScriptsOutput) {
  // The script's exit code is that of its last command, so creating fail-now in the worktree makes
  // it fail after the same 60 lines of output.
  auto project = add_project("repo", {{"kelvo.toml", "[setup]\nscript = \"seq 1 60; test ! -f fail-now\"\n"}});
  const std::string trust = "/api/v1/projects/" + text_of(project, "id") + "/config/trust";
  // The hash the core reports for the project's config is posted back to approve it. This comes
  // before the session is created, so the setup script is already trusted by then.
  const std::string hash = text_of(api->get(trust).json(), "hash");
  ASSERT_EQ(api->post(trust, json::serialize(json::object{{"hash", hash}})).status, 200);
  const Caller c = shell_session_of(text_of(project, "id"));

  const Answer ok = call(c, "setup_run");
  EXPECT_FALSE(ok.is_error) << ok.text;
  // After a success only the last 5 of the 60 lines are shown.
  EXPECT_EQ(ok.text, "Setup finished.\n56\n57\n58\n59\n60");

  write_file(c.worktree / "fail-now", "");
  const Answer failed = call(c, "setup_run");
  EXPECT_TRUE(failed.is_error);
  std::string expected = "Setup failed (exit code 1). Last output:";
  // A failure shows more, the last 40 lines: 21 to 60.
  for (int i = 21; i <= 60; ++i) expected += "\n" + std::to_string(i);
  EXPECT_EQ(failed.text, expected);
}

}  // namespace
}  // namespace kelvo::e2e
