/*
 * Checks the way from a `kelvo.toml` text or folder to a LoadedRepo: the configuration, whether a
 * file exists, and the diagnostics. parse_repo takes a text, load_repo takes a folder and adds the
 * file errors, and validate_repo returns diagnostics alone, with unknown keys raised to errors. A
 * failure leaves one error and the default configuration, whereas unknown keys leave warnings
 * beside a configuration that is still filled in. Expected error positions are mostly worked out
 * with line_col from a piece of the input instead of being written as numbers.
 */
#include "config/load_repo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/line_col.h"
#include "testing/support/temp_dir.h"

namespace kelvo::config {
namespace {

using testing::TempDir;

// Keeps the texts in list order, so that one vector comparison checks wording, number and order
// together.
std::vector<std::string> messages(const std::vector<Diagnostic>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.message);
  return out;
}

TEST(ParseRepoTest, EmptyAndCommentOnlyTextsAreTheDefault) {
  for (const char* text : {"", "# nothing here\n\n   # still nothing\n"}) {
    LoadedRepo r = parse_repo(text);
    // Having a text at all sets `exists`, even an empty one; it is false when load_repo finds no
    // file.
    EXPECT_TRUE(r.exists);
    EXPECT_TRUE(r.diagnostics.empty());
    EXPECT_EQ(r.config, RepoConfig{});
    // An absent port count is an empty optional, which is different from a written `extra = 0`.
    EXPECT_FALSE(r.config.ports.extra);
  }
}

TEST(ParseRepoTest, ReadsEverySection) {
  const char* text = R"(
[project]
name = "Shop"
base_branch = 'main'
default_agent = "codex"
branch_prefix = "me/"
team = "feature-squad"

[setup]
script = """
pnpm install
"""
copy = [".env", "config/local.json"]
symlink = []
shell = []

[teardown]
shell = ["bash", "-lc"]

[run.web]
cmd = "pnpm dev --port $KELVO_PORT"
url = "http://localhost:$KELVO_PORT"
env = { NODE_ENV = "development" }

[run.api]
cmd = "cargo run"
cwd = "api"

[env]
ZED = "z"
API_URL = "http://localhost:$KELVO_PORT_1"

[agents.mytool]
cmd = ""
args = ["--fast", "--x"]
prompt_regex = '^> $'
idle_seconds = 9223372036854775807

[agents.claude-code]
model = "opus"
env = { B = "2", A = "1" }

[checks]
test = "pnpm test"
lint = "pnpm lint"

[ports]
extra = 3

[[team.members]]
id = "maya"
name = "Maya"
role = "lead"
strengths = "Plans"
agent = "claude-code"
model = "opus"
photo = ".kelvo/team/maya.png"

[[team.members]]
name = "Only Name"

[[team.members]]
)";
  LoadedRepo r = parse_repo(text);
  // The message after `<<` is evaluated only when the assertion fails, so the index never touches
  // an empty list. The assertion also ends the test early, before the checks below report the
  // fields of a default configuration one by one.
  ASSERT_TRUE(r.diagnostics.empty()) << r.diagnostics[0].message;
  const RepoConfig& c = r.config;
  EXPECT_EQ(c.project.name, "Shop");
  EXPECT_EQ(c.project.base_branch, "main");
  EXPECT_EQ(c.project.default_agent, "codex");
  EXPECT_EQ(c.project.branch_prefix, "me/");
  EXPECT_EQ(c.project.team, "feature-squad");
  // TOML drops the line feed straight after the opening quotes but keeps the one before the
  // closing quotes, so the script starts with `pnpm` and ends with a line feed.
  EXPECT_EQ(c.setup.script, "pnpm install\n");
  EXPECT_EQ(c.setup.copy, (std::vector<std::string>{".env", "config/local.json"}));
  EXPECT_TRUE(c.setup.symlink.empty());
  ASSERT_TRUE(c.setup.shell);  // an empty list is not an absent one
  EXPECT_TRUE(c.setup.shell->empty());
  // `[teardown]` is present but has no `script`, so an optional key stays empty even when its
  // section is written.
  EXPECT_FALSE(c.teardown.script);
  EXPECT_EQ(c.teardown.shell, (std::vector<std::string>{"bash", "-lc"}));

  ASSERT_EQ(c.run.size(), 2u);
  EXPECT_EQ(c.run.begin()->first, "api");  // byte order, not file order
  EXPECT_EQ(c.run.at("api").cwd, "api");
  EXPECT_FALSE(c.run.at("api").url);
  EXPECT_TRUE(c.run.at("api").env.empty());
  EXPECT_EQ(c.run.at("web").url, "http://localhost:$KELVO_PORT");  // kept unexpanded
  EXPECT_EQ(c.run.at("web").env.at("NODE_ENV"), "development");
  EXPECT_EQ(c.env.begin()->first, "API_URL");

  const AgentConfig& tool = c.agents.at("mytool");
  EXPECT_EQ(tool.cmd, "");  // present though empty
  EXPECT_EQ(tool.args, (std::vector<std::string>{"--fast", "--x"}));
  EXPECT_EQ(tool.prompt_regex, "^> $");
  // This is the largest value a signed 64-bit TOML integer can have. It must arrive unchanged in
  // the unsigned field.
  EXPECT_EQ(tool.idle_seconds, 9223372036854775807ull);
  EXPECT_EQ(c.agents.at("claude-code").model, "opus");
  EXPECT_EQ(c.agents.at("claude-code").env.begin()->first, "A");
  EXPECT_EQ(c.checks.size(), 2u);
  EXPECT_EQ(c.ports.extra, 3);

  ASSERT_EQ(c.team.members.size(), 3u);
  EXPECT_EQ(c.team.members[0].photo, ".kelvo/team/maya.png");
  EXPECT_EQ(c.team.members[1].name, "Only Name");
  EXPECT_EQ(c.team.members[1].id, "");
  EXPECT_EQ(c.team.members[2], TeamMemberConfig{});  // a block with no keys
}

// Inline tables, an inline array of tables and a root-level dotted key must fill the same fields
// as the bracketed headers in the test above.
TEST(ParseRepoTest, InlineAndDottedFormsReadAlike) {
  LoadedRepo a = parse_repo(
      "run = { web = { cmd = 'x', env = { A = '1' } } }\n"
      "team = { members = [ { id = 'a' }, { id = 'b' } ] }\n"
      "ports.extra = 0\n");
  ASSERT_TRUE(a.diagnostics.empty()) << a.diagnostics[0].message;
  EXPECT_EQ(a.config.run.at("web").env.at("A"), "1");
  EXPECT_EQ(a.config.team.members.size(), 2u);
  // The optional holds 0 here, so zero must not be folded into "not set".
  EXPECT_EQ(a.config.ports.extra, 0);
}

// One text that must fail, with the message and the place expected. The place is given as a piece
// of the text, and the error must point at the first character of that piece.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
  // The text at which the error points; empty for no position.
  std::string at;
  // Counted from 0. In the row for skipped keys `1\n` also occurs after `zeta = `, so `nth` is 1
  // there to reach the value of `script`.
  int nth = 0;  // which occurrence of `at`
};

// The configuration must equal the default even when a part before the failure was valid, as with
// the name `kept?` in the row for a service without `cmd`. Warnings gathered for unknown keys go
// too, which leaves exactly one diagnostic.
TEST(ParseRepoTest, FailuresGiveOneErrorAndTheDefault) {
  // Sections are read in key order, not file order: with a bad `copy` in `[setup]` and a later bad
  // `extra` in `[ports]`, the error is about `extra`, because `ports` sorts before `setup`. A
  // missing field has no text of its own, so it points at the table: the header `[run.web]`, or
  // the opening brace of an inline table. It is reported only if the keys that are there can be
  // read, so `url = 3` without `cmd` gives the type error.
  const ErrorCase cases[] = {
      {"negative port count", "[ports]\nextra = -1\n", "invalid value: integer `-1`, expected u16",
       "-1"},
      {"port count out of range", "[ports]\nextra = 70000\n",
       "invalid value: integer `70000`, expected u16", "70000"},
      {"whole float", "[ports]\nextra = 3.0\n",
       "invalid type: floating point `3.0`, expected u16", "3.0"},
      {"float", "[ports]\nextra = 1.5\n", "invalid type: floating point `1.5`, expected u16",
       "1.5"},
      {"large float", "[ports]\nextra = 1e3\n",
       "invalid type: floating point `1000.0`, expected u16", "1e3"},
      {"infinity", "[ports]\nextra = -inf\n", "invalid type: floating point `-inf`, expected u16",
       "-inf"},
      {"escaped string", "[ports]\nextra = \"a\\\"b\\n\\u0001\"\n",
       "invalid type: string \"a\\\"b\\n\\u{1}\", expected u16", "\"a"},
      {"negative idle time", "[agents.x]\nidle_seconds = -5\n",
       "invalid value: integer `-5`, expected u64", "-5"},
      {"prompt pattern that does not compile", "[agents.x]\ncmd = \"x\"\nprompt_regex = '(ready> '\n",
       "agents.x.prompt_regex does not compile: missing ): (ready> ", "'(ready"},
      {"string for a list", "[setup]\ncopy = \".env\"\n",
       "invalid type: string \".env\", expected a sequence", "\".env\""},
      {"wrong list element", "[setup]\ncopy = [\"a\", 1]\n",
       "invalid type: integer `1`, expected a string", "1]"},
      {"number in env", "[env]\nPORT = 3000\n", "invalid type: integer `3000`, expected a string",
       "3000"},
      {"nested table in env", "[env.X]\nA = \"1\"\n", "invalid type: map, expected a string",
       "[env.X]"},
      {"boolean for text", "[setup]\nscript = true\n",
       "invalid type: boolean `true`, expected a string", "true"},
      {"date for text", "[project]\nname = 1979-05-27\n", "invalid type: map, expected a string",
       "1979"},
      {"date for a record", "project = 1979-05-27T07:32:00Z\n",
       "invalid type: date-time `1979-05-27T07:32:00Z`, expected struct ProjectSection", "1979"},
      {"number for a map", "run = 3\n", "invalid type: integer `3`, expected a map", "3"},
      {"array of tables for a record", "[[project]]\nname = \"x\"\n",
       "invalid type: sequence, expected struct ProjectSection", "[[project]]"},
      {"string for a service", "[run]\nweb = \"pnpm dev\"\n",
       "invalid type: string \"pnpm dev\", expected struct RunService", "\"pnpm"},
      {"string for a member", "[team]\nmembers = [\"x\"]\n",
       "invalid type: string \"x\", expected struct TeamMemberConfig", "\"x\""},
      {"table for members", "[team.members]\nid = \"x\"\n",
       "invalid type: map, expected a sequence", "[team.members]"},
      {"service without cmd", "[project]\nname = 'kept?'\n\n[run.web]\nurl = \"http://x\"\n",
       "missing field `cmd`", "[run.web]"},
      {"inline service without cmd", "run = { web = { url = \"x\" } }\n", "missing field `cmd`",
       "{ url"},
      {"type error beats the missing field", "[run.web]\nurl = 3\n",
       "invalid type: integer `3`, expected a string", "3"},
      {"first failure in key order", "[setup]\ncopy = 1\n[ports]\nextra = -1\n",
       "invalid value: integer `-1`, expected u16", "-1"},
      {"skipped keys are dropped with a failure",
       "zeta = 1\n[project]\nowner = \"me\"\n[setup]\nCopy = []\n[teardown]\nscript = 1\n",
       "invalid type: integer `1`, expected a string", "1\n", 1},
      {"syntax error", "[project]\nname = \"x\"\nname = \"y\"\n",
       "Error while parsing key-value pair: cannot redefine existing string 'name'", "= \"y\"", 0},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedRepo r = parse_repo(c.text);
    EXPECT_TRUE(r.exists);
    EXPECT_EQ(r.config, RepoConfig{});
    // An assertion rather than an expectation, since the next line takes the first element.
    ASSERT_EQ(r.diagnostics.size(), 1u);
    const Diagnostic& d = r.diagnostics[0];
    EXPECT_EQ(d.severity, Severity::Error);
    EXPECT_TRUE(r.has_error());
    // The row is picked by its name, so renaming it in the table would put it under the exact
    // comparison below. The text is made a std::string because comparing two `const char*` would
    // compare addresses.
    if (std::string(c.name) == "syntax error") {
      // The reader's own wording is not ours to fix; its position is.
      EXPECT_NE(d.message.find("name"), std::string::npos) << d.message;
    } else {
      EXPECT_EQ(d.message, c.message);
    }
    std::size_t offset = c.text.find(c.at);
    for (int i = 0; i < c.nth; ++i) offset = c.text.find(c.at, offset + 1);
    // Catches a marker that does not occur in the text. Without this, line_col would clamp the
    // offset to the end of the text and give a position that looks plausible.
    ASSERT_NE(offset, std::string::npos);
    LineCol at = line_col(c.text, offset);
    // Both optionals are dereferenced below, so the test must stop here if either is empty.
    ASSERT_TRUE(d.line && d.column) << d.message;
    if (std::string(c.name) == "syntax error") {
      EXPECT_EQ(*d.line, at.line);
    } else {
      EXPECT_EQ(*d.line, at.line) << d.message;
      EXPECT_EQ(*d.column, at.column) << d.message;
    }
  }
}

TEST(ParseRepoTest, ErrorColumnsCountCharacters) {
  const std::string text = "[project]\nname = \"\xC3\xA9t\xC3\xA9\"\n[ports]\n  \xC2\xA0x = 1\n";
  // A no-break space is not TOML white space: a syntax error after it.
  LoadedRepo r = parse_repo(text);
  ASSERT_EQ(r.diagnostics.size(), 1u);
  ASSERT_TRUE(r.diagnostics[0].line);
  EXPECT_EQ(*r.diagnostics[0].line, 4u);
  // Two spaces take columns 1 and 2, and the no-break space at which the reader stops is column 3.
  EXPECT_EQ(*r.diagnostics[0].column, 3u);

  const std::string crlf = "[project]\r\nname = \"\xC3\xA9\"\r\n[ports]\r\n\textra = \"\xC3\xA9\"\r\n";
  LoadedRepo c = parse_repo(crlf);
  ASSERT_EQ(c.diagnostics.size(), 1u);
  EXPECT_EQ(c.diagnostics[0].line, 4u);
  // The text ends with five bytes: two for the accented letter, the closing quote, CR and LF.
  // Searching backwards from the first of these skips the closing quote and finds the opening one,
  // at column 10: a tab, then the eight characters of `extra = `.
  EXPECT_EQ(c.diagnostics[0].column, line_col(crlf, crlf.rfind('"', crlf.size() - 5)).column);
}

// Unknown keys are listed by sorted key at each level, so `agents.codex.shell` comes first
// although `zeta` opens the file. An unknown table gives one warning for itself and none for its
// contents, as `mystery` shows. List elements appear by index from 0, so the second member is
// `team.members.1`. A key that contains a dot is not quoted: `"a.b"` under `[project]` reads
// `project.a.b`.
TEST(ParseRepoTest, SkippedKeysAreWarningsInKeyOrder) {
  const char* text = R"(
zeta = 1
colour = "red"

[project]
owner = "me"
"a.b" = 1

[setup]
Copy = [".env"]

[mystery]
a = 1
b = { c = 2 }

[run.web]
cmd = "x"
port = 3000

[agents.codex]
shell = "zsh"

[[team.members]]
id = "a"

[[team.members]]
id = "b"
email = "b@example.com"
)";
  LoadedRepo r = parse_repo(text);
  EXPECT_EQ(messages(r.diagnostics),
            (std::vector<std::string>{
                "unknown key `agents.codex.shell` (ignored)",
                "unknown key `colour` (ignored)",
                "unknown key `mystery` (ignored)",
                "unknown key `project.a.b` (ignored)",
                "unknown key `project.owner` (ignored)",
                "unknown key `run.web.port` (ignored)",
                "unknown key `setup.Copy` (ignored)",
                "unknown key `team.members.1.email` (ignored)",
                "unknown key `zeta` (ignored)",
            }));
  for (const Diagnostic& d : r.diagnostics) {
    EXPECT_EQ(d.severity, Severity::Warning);
    // Unlike the errors above, these warnings have no position; the key path in the message is
    // what locates them.
    EXPECT_FALSE(d.line);
    EXPECT_FALSE(d.column);
  }
  EXPECT_FALSE(r.has_error());
  // The rest of the file is read.
  EXPECT_EQ(r.config.run.at("web").cmd, "x");
  // Key names are case-sensitive: `Copy` was skipped, so it must not fill `copy`.
  EXPECT_TRUE(r.config.setup.copy.empty());
  EXPECT_EQ(r.config.team.members.size(), 2u);
}

// validate_repo is the strict counterpart of parse_repo: a syntax error keeps its message and
// position, while a key that parse_repo would only warn about becomes an error with different
// wording.
TEST(ValidateRepoTest, EverythingBecomesAnError) {
  EXPECT_TRUE(validate_repo("[project]\nname = \"x\"\n").empty());

  auto syntax = validate_repo("a = \n");
  ASSERT_EQ(syntax.size(), 1u);
  EXPECT_EQ(syntax[0].severity, Severity::Error);
  EXPECT_TRUE(syntax[0].line && syntax[0].column);
  EXPECT_EQ(syntax[0].message, parse_repo("a = \n").diagnostics[0].message);

  // The key itself contains `(ignored)`, and the expected text shows the phrase replaced there as
  // well as at the end of the message. The value `" (ignored)"` has no effect, since messages name
  // keys and not their values.
  auto unknown = validate_repo("zeta = 1\n[project]\n\"x (ignored)\" = \" (ignored)\"\n");
  EXPECT_EQ(messages(unknown),
            (std::vector<std::string>{
                "unknown key `project.x (not in the kelvo.toml schema)` (not in the kelvo.toml "
                "schema)",
                "unknown key `zeta` (not in the kelvo.toml schema)",
            }));
  for (const Diagnostic& d : unknown) {
    EXPECT_EQ(d.severity, Severity::Error);
    EXPECT_FALSE(d.line);
  }
}

TEST(LoadRepoTest, MissingFileIsNotAnError) {
  TempDir dir;
  // A folder that does not exist counts the same as a folder without the file. A root that is
  // itself a file does not: the last test expects an error for it.
  for (auto root : {dir.path(), dir.path() / "no-such-folder"}) {
    LoadedRepo r = load_repo(root);
    EXPECT_FALSE(r.exists);
    EXPECT_TRUE(r.diagnostics.empty());
    EXPECT_EQ(r.config, RepoConfig{});
  }
}

TEST(LoadRepoTest, ReadsTheFileInTheFolder) {
  TempDir dir;
  // `extra` is a known key in `[ports]` but not in `[project]`: names are judged per section.
  dir.write("kelvo.toml", "[project]\nname = \"x\"\nextra = 1\n");
  LoadedRepo r = load_repo(dir.path());
  EXPECT_TRUE(r.exists);
  EXPECT_EQ(r.config.project.name, "x");
  EXPECT_EQ(messages(r.diagnostics),
            (std::vector<std::string>{"unknown key `project.extra` (ignored)"}));
}

TEST(LoadRepoTest, UnreadableFilesGiveOneErrorWithThePath) {
  // `make` puts something unreadable at `kelvo.toml` in the folder it is given. It is a plain
  // function pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* name;
    void (*make)(const TempDir&);
    const char* reason;
  };
  // The oversized file is 2 MiB of `#`, which would be a valid TOML comment, so only its size can
  // make it fail.
  const Case cases[] = {
      {"a folder", [](const TempDir& d) { std::filesystem::create_directory(d.path() / "kelvo.toml"); },
       "Is a directory (os error 21)"},
      {"a FIFO", [](const TempDir& d) { ::mkfifo((d.path() / "kelvo.toml").c_str(), 0600); },
       "not a regular file"},
      {"a link to a device",
       [](const TempDir& d) { std::filesystem::create_symlink("/dev/zero", d.path() / "kelvo.toml"); },
       "not a regular file"},
      {"too large", [](const TempDir& d) { d.write("kelvo.toml", std::string(2 << 20, '#')); },
       "file too large"},
      {"not UTF-8", [](const TempDir& d) { d.write("kelvo.toml", "# \xFF\n"); },
       "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own folder, because they all create the same file name.
    TempDir dir;
    c.make(dir);
    LoadedRepo r = load_repo(dir.path());
    // Something is there but cannot be read, so `exists` stays true. That and the error keep this
    // apart from a project without a configuration file.
    EXPECT_TRUE(r.exists);
    EXPECT_EQ(r.config, RepoConfig{});
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].message,
              "cannot read " + (dir.path() / "kelvo.toml").string() + ": " + c.reason);
    EXPECT_EQ(r.diagnostics[0].severity, Severity::Error);
    EXPECT_FALSE(r.diagnostics[0].line);
  }
  // A root that is a file: the path runs through a non-folder.
  TempDir dir;
  auto file = dir.write("plain", "x");
  LoadedRepo r = load_repo(file);
  EXPECT_TRUE(r.exists);
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].message,
            "cannot read " + (file / "kelvo.toml").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace kelvo::config
