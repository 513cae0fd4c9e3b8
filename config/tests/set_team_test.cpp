/*
 * Checks that set_team replaces the roster in a TOML text and leaves the rest of the text as it
 * was. Fixed layouts pin the exact output, a table of values pins the quoting of toml_string, and
 * broken texts must fail with a position. The property test joins random chunks from DocGen into a
 * document, rewrites it, and compares the parsed result with the table that expected_table builds
 * from the same input. It then looks for each chunk outside the team in the output, in order, and
 * rewrites once more to see that nothing changes.
 */
#include "config/set_team.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kelvo::config {
namespace {

TeamMemberConfig member(std::string id, std::string name, std::string role) {
  TeamMemberConfig m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.role = std::move(role);
  return m;
}

const std::vector<TeamMemberConfig> kAda = {member("ada", "Ada", "lead")};
const std::string kBom = "\xEF\xBB\xBF";
// What set_team writes for kAda alone. The empty line that sets the block off from text before it
// is not included, so the cases add it themselves.
const std::string kAdaBlock = "[[team.members]]\nid = \"ada\"\nname = \"Ada\"\nrole = \"lead\"\n";

// A failed rewrite is reported here, and the placeholder result lets a loop over cases go on to
// the next one.
std::string rewrite(std::string_view text, const std::vector<TeamMemberConfig>& members) {
  auto r = set_team(text, members);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string("<failed>");
}

struct LayoutCase {
  const char* name;
  std::string input;
  std::vector<TeamMemberConfig> members;
  std::string expected;
};

TEST(SetTeamTest, Layouts) {
  // The block doesn't always land at the end of the text. With [run.web], [project], [run.api] it
  // follows [project], which fits a walk that keeps the services of run together (web, api) and
  // reaches project last. In the same way [a.b] before [a] puts the block after [a.b], the child.
  // Comments above an old team section go with it, while those after its last key stay: "# about
  // run" is kept above [run.web], and "# end" remains below the new block.
  const LayoutCase cases[] = {
      {"empty roster, no team section: unchanged",
       "# top\n[project]\nname = 'x' # keep\n\n[run.web]\ncmd = \"a\"\n", {},
       "# top\n[project]\nname = 'x' # keep\n\n[run.web]\ncmd = \"a\"\n"},
      {"empty roster adds a line feed after a last key line without one",
       "[project]\nname = 'x'", {}, "[project]\nname = 'x'\n"},
      {"empty roster removes the team section",
       "[project]\nname = 'x'\n\n[[team.members]]\nid = \"a\"\n", {}, "[project]\nname = 'x'\n"},
      {"empty text, one member: four lines", "", kAda, kAdaBlock},
      {"two members: one empty line between blocks", "",
       {member("a", "A", "lead"), member("b", "B", "tester")},
       "[[team.members]]\nid = \"a\"\nname = \"A\"\nrole = \"lead\"\n\n"
       "[[team.members]]\nid = \"b\"\nname = \"B\"\nrole = \"tester\"\n"},
      {"only a project table: one empty line, then the members",
       "[project]\nname = \"x\"\n", kAda, "[project]\nname = \"x\"\n\n" + kAdaBlock},
      {"root keys only: members after them", "name = 1\n", kAda, "name = 1\n\n" + kAdaBlock},
      {"team between tables moves to the end with its comments; the comment before the next "
       "header stays",
       "[project]\nname = \"x\"\n\n# the team\n[team]\n\n[[team.members]]\nid = \"old\"\n"
       "# about run\n[run.web]\ncmd = \"y\"\n",
       kAda,
       "[project]\nname = \"x\"\n# about run\n[run.web]\ncmd = \"y\"\n\n" + kAdaBlock},
      {"a comment at the top goes with a team section at the start",
       "# roster\n[[team.members]]\nid = \"old\"\n\n[project]\nname = \"x\"\n", kAda,
       "\n[project]\nname = \"x\"\n\n" + kAdaBlock},
      {"only the old team section: the text begins with the first header",
       "# roster\n[[team.members]]\nid = \"old\"\n", kAda, kAdaBlock},
      {"extra keys of [team] go too", "[team]\nmood = \"good\"\nmembers = []\n", kAda, kAdaBlock},
      {"an inline team table at the root is replaced",
       "name = 1\nteam = { members = [{ id = \"x\" }] }\nzeta = 2\n", kAda,
       "name = 1\nzeta = 2\n\n" + kAdaBlock},
      {"dotted team keys at the root are replaced",
       "team.members = []\nteam.extra = 1\n[project]\nname = \"x\"\n", kAda,
       "[project]\nname = \"x\"\n\n" + kAdaBlock},
      {"sub-tables of team go too", "[team.notes]\na = 1\n[team]\n[project]\n", kAda,
       "[project]\n\n" + kAdaBlock},
      {"the project's team template key is not the roster",
       "[project]\nteam = \"feature-squad\"\n", kAda,
       "[project]\nteam = \"feature-squad\"\n\n" + kAdaBlock},
      {"trailing comment lines stay last",
       "[project]\nname = \"x\"\n\n# end\n# really\n", kAda,
       "[project]\nname = \"x\"\n\n" + kAdaBlock + "\n# end\n# really\n"},
      {"trailing comments after an old team section stay last",
       "[project]\nname = \"x\"\n[[team.members]]\nid = \"a\"\n# end\n", kAda,
       "[project]\nname = \"x\"\n\n" + kAdaBlock + "# end\n"},
      {"a file of comments only gets the members first",
       "# one\n\n# two\n", kAda, kAdaBlock + "# one\n\n# two\n"},
      {"a comment without a final line feed stays without one",
       "a = 1\n# end", {}, "a = 1\n# end"},
      {"CRLF becomes LF throughout",
       "# c\r\n[project]\r\nname = \"x\" # n\r\n\r\n[[team.members]]\r\nid = \"a\"\r\n", kAda,
       "# c\n[project]\nname = \"x\" # n\n\n" + kAdaBlock},
      {"tables out of key order: team after [project], before the second service",
       "[run.web]\ncmd = \"w\"\n\n[project]\nname = \"x\"\n\n[run.api]\ncmd = \"a\"\n", kAda,
       "[run.web]\ncmd = \"w\"\n\n[project]\nname = \"x\"\n\n" + kAdaBlock +
           "\n[run.api]\ncmd = \"a\"\n"},
      {"a parent table defined after its child comes after the child in key order",
       "[a.b]\nx = 1\n[a]\ny = 2\n", kAda, "[a.b]\nx = 1\n\n" + kAdaBlock + "[a]\ny = 2\n"},
      {"layout inside kept statements is kept byte for byte",
       "  'quoted key' =   \"\"\"\nline\n\"\"\"   # c\narr = [\n  1, # one\n  2,\n]\n"
       "dt = 1979-05-27 07:32:00Z\n[ \"odd\" . 'table' ]  # h\n\tx={a=1,b=[2]}\n",
       {},
       "  'quoted key' =   \"\"\"\nline\n\"\"\"   # c\narr = [\n  1, # one\n  2,\n]\n"
       "dt = 1979-05-27 07:32:00Z\n[ \"odd\" . 'table' ]  # h\n\tx={a=1,b=[2]}\n"},
      {"a quoted team header is the team", "[\"team\"]\nx = 1\n['team'.members]\n[p]\n", kAda,
       "[p]\n\n" + kAdaBlock},
      {"a byte-order mark stays first in a file of comments only", kBom + "# one\n", kAda,
       kBom + kAdaBlock + "# one\n"},
      {"a byte-order mark alone", kBom, kAda, kBom + kAdaBlock},
      {"a byte-order mark before root keys", kBom + "name = 1\n", kAda,
       kBom + "name = 1\n\n" + kAdaBlock},
      {"a byte-order mark before an old team section that goes",
       kBom + "# roster\n[[team.members]]\nid = \"old\"\n", kAda, kBom + kAdaBlock},
      {"a byte-order mark before a table", kBom + "[project]\n", {},
       kBom + "[project]\n"},
      {"arrays of tables walk in order; team follows the last element",
       "[[run.x]]\n[[other]]\na = 1\n[[other]]\nb = 2\n", kAda,
       "[[run.x]]\n[[other]]\na = 1\n[[other]]\nb = 2\n\n" + kAdaBlock},
  };
  for (const LayoutCase& c : cases) {
    EXPECT_EQ(rewrite(c.input, c.members), c.expected) << c.name;
  }
}

TEST(SetTeamTest, MemberKeysAndValueStyles) {
  TeamMemberConfig full = member("", "Ren\xC3\xA9", "dev");
  full.strengths = " fast, careful ";
  full.agent = "   ";                 // blank: left out
  full.model = "\xE2\x80\x83\t";     // blank by Unicode white space: left out
  full.photo = ".kelvo/team/ren.png";
  // id, name and role are written even when empty, while an optional key needs a value that isn't
  // blank. The spaces kept in " fast, careful " show that values are not trimmed.
  EXPECT_EQ(rewrite("", {full}),
            "[[team.members]]\nid = \"\"\nname = \"Ren\xC3\xA9\"\nrole = \"dev\"\n"
            "strengths = \" fast, careful \"\nphoto = \".kelvo/team/ren.png\"\n");

  struct Style {
    std::string value;
    std::string written;
  };
  // The style depends on what the value holds. say "hi" and back\slash go into single quotes,
  // where nothing needs escaping. A value with a line feed gets a multi-line string, and TOML
  // drops the line feed right after the opening quotes. it's "x" has both kinds of quote, so it is
  // written in triple double quotes; of the four at its end, the first belongs to the value. A
  // value holding both triple quotes falls back to one line with escapes.
  const Style styles[] = {
      {"", "\"\""},
      {"plain\ttab", "\"plain\ttab\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "'back\\slash'"},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
      {"it's \\ \"\"\"", "'''it's \\ \"\"\"'''"},
      {"'''\"\"\"\\", "\"'''\\\"\\\"\\\"\\\\\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
      {"del\x7F\nx'''", "\"\"\"\ndel\\u007F\nx'''\"\"\""},
  };
  for (const Style& s : styles) {
    EXPECT_EQ(toml_string(s.value), s.written) << s.value;
    // Whatever the style, a reader gets the exact text back.
    std::string doc = "v = " + toml_string(s.value) + "\n";
    auto table = toml::parse(doc, std::string_view("t.toml"));
    EXPECT_EQ(table["v"].value<std::string>(), s.value) << doc;
  }
}

TEST(SetTeamTest, InvalidTomlFailsWithThePosition) {
  auto r = set_team("[project]\nname = \"x\"\nname = \"y\"\n", kAda);
  ASSERT_FALSE(r);
  const std::string text = r.error().message();
  // Only the start is compared: the line must be 3, where name is defined a second time, and the
  // column is left open.
  EXPECT_EQ(text.rfind("TOML parse error at line 3, column ", 0), 0u) << text;
  EXPECT_NE(text.find("3 | name = \"y\""), std::string::npos) << text;
  EXPECT_NE(text.find("name"), std::string::npos);

  // The last: a header bracket, then a line break before any key.
  for (const char* bad : {"[a]\n[a]\n", "x = \n", "a = 1 b\n", "[[team.members]\n", "[ \nx = 1\n"}) {
    // With an empty roster there is nothing to write, yet the text must still be checked. The
    // broken [[team.members] header fails although its section would be removed.
    auto e = set_team(bad, {});
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message().rfind("TOML parse error at line ", 0), 0u) << bad;
  }
}

// --- Property: the output reads as the input with `team` replaced, keeps every
// other chunk of the text in order, and a second rewrite changes nothing. ---

struct Chunk {
  std::string text;
  // True for text the rewrite has to drop. The property test expects the text of the other chunks
  // back.
  bool team = false;
};

// Builds random documents and rosters from a seed. All draws share one engine, so adding, removing
// or reordering a draw changes what the later ones give for the same seed. The standard leaves the
// results of its distributions and of std::shuffle to the library, so a failing seed repeats only
// with the same standard library.
class DocGen {
 public:
  explicit DocGen(unsigned seed) : rng_(seed) {}

  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin(int percent = 50) { return pick(100) < percent; }

  std::string trivia() {
    std::string out;
    for (int i = pick(3); i > 0; --i) {
      switch (pick(3)) {
        case 0: out += "\n"; break;
        case 1: out += "# comment " + std::to_string(pick(100)) + "\n"; break;
        // A team header inside a comment: searching for the header text alone would cut the
        // document here.
        default: out += "   \t# indented [[team.members]] comment\n"; break;
      }
    }
    return out;
  }

  std::string eol() { return coin(20) ? "  # trailing\n" : "\n"; }

  std::vector<Chunk> document() {
    std::vector<Chunk> chunks;
    // Root keys, possibly with a root-level team form.
    std::vector<Chunk> root = {
        {"name = \"x\"" + eol()},
        {"'quoted.key' = 'v'" + eol()},
        {"dotted.a = 1" + eol() + "dotted.b = [\n  1, # c\n  2,\n]" + eol()},
        {"text = \"\"\"\nmulti\n  [not.a.table]\n\"\"\"" + eol()},
    };
    // Values 0 to 4 each choose one way of writing the team and 5 chooses none. Only one form is
    // used per document, because mixing them, say an inline team table with a [team] header, would
    // define the table twice and make the input invalid.
    int team_form = pick(6);
    if (team_form == 0) root.push_back({"team = { members = [ { id = \"r\" } ], x = 1 }" + eol(), true});
    if (team_form == 1) {
      root.push_back({"team.members = [{ id = \"d\" }]" + eol(), true});
      root.push_back({"team.extra = \"e\"" + eol(), true});
    }
    std::shuffle(root.begin(), root.end(), rng_);
    for (auto& c : root) {
      // The comments and empty lines drawn here join the chunk they precede. Above a team chunk
      // they may vanish with it; above another chunk they must survive. Root chunks are added
      // before the tables, since a key after a header would belong to that table.
      if (coin(70)) chunks.push_back({trivia() + c.text, c.team});
    }
    // Tables, each at most once, in random order.
    std::vector<Chunk> tables = {
        {"[project]" + eol() + "name = \"p\"" + eol() + (coin() ? "team = \"feature-squad\"\n" : "")},
        {"[run.web]" + eol() + "cmd = \"pnpm dev --port $KELVO_PORT\"" + eol()},
        {"[run.api]\ncmd = 'cargo run'\nenv = { A = \"1\" }" + eol()},
        {"[agents.codex]\nargs = [\n  \"--x\", # why\n]\n"},
        {"[\"quoted table\"]\nk = 1979-05-27 07:32:00Z\n"},
        {"[[list]]\na = 1\n"},
        {"[[list]]\nb = 2\n"},
        {"[env]\nPORT = \"3000\"\n"},
    };
    // After the shuffle [[team.members]] may stand above [team], or other tables may separate the
    // two. TOML allows a parent's header after its child's, so the input stays valid.
    if (team_form == 2) {
      tables.push_back({"[team]\nmood = 'ok'" + eol(), true});
      tables.push_back({"[[team.members]]\nid = \"a\"\nname = 'A'" + eol(), true});
      tables.push_back({"[[team.members]]\nid = \"b\"\n", true});
    }
    if (team_form == 3) tables.push_back({"[team]\nmembers = [\n  { id = \"q\" },\n]\n", true});
    if (team_form == 4) {
      tables.push_back({"[team.notes]\nx = 1\n", true});
      tables.push_back({"[[team.members]]\n", true});
    }
    std::shuffle(tables.begin(), tables.end(), rng_);
    for (auto& c : tables) {
      if (coin(75)) chunks.push_back({trivia() + c.text, c.team});
    }
    // Closing comments are a chunk outside the team, so they must survive even right after a team
    // section. This chunk may be empty.
    chunks.push_back({trivia()});
    return chunks;
  }

  std::string value() {
    // Blank values, both kinds of quote, a backslash, a line feed and a control character, to
    // reach different quoting styles and the rule that leaves out blank optional keys.
    static const std::vector<std::string> pool = {
        "", " ", "plain", "with \"quotes\"", "it's", "both ' and \"", "a\\b", "two\nlines",
        "tab\there", "ctl\x01", "\"\"\"", "'''", "\xC3\xA9t\xC3\xA9", "\xE2\x80\x83", " pad "};
    return pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))];
  }

  std::vector<TeamMemberConfig> members() {
    std::vector<TeamMemberConfig> out;
    // Zero to three members; with zero, the rewrite only removes the old roster.
    for (int i = pick(4); i > 0; --i) {
      TeamMemberConfig m = member(value(), value(), value());
      if (coin()) m.strengths = value();
      if (coin()) m.agent = value();
      if (coin()) m.model = value();
      if (coin()) m.photo = value();
      out.push_back(std::move(m));
    }
    return out;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

// Works out the expected result from parsed data, without looking at layout. Erasing the root key
// drops everything under team, notes and extra keys included, but not the team key inside
// [project]. An empty roster leaves no team key at all, not an empty list.
toml::table expected_table(const std::string& input, const std::vector<TeamMemberConfig>& members) {
  toml::table t = toml::parse(input, std::string_view("in.toml"));
  t.erase("team");
  if (members.empty()) return t;
  toml::array list;
  for (const auto& m : members) {
    toml::table row{{"id", m.id}, {"name", m.name}, {"role", m.role}};
    auto opt = [&row](std::string_view key, const std::optional<std::string>& v) {
      if (v && !is_blank(*v)) row.insert(key, *v);
    };
    opt("strengths", m.strengths);
    opt("agent", m.agent);
    opt("model", m.model);
    opt("photo", m.photo);
    list.push_back(std::move(row));
  }
  t.insert("team", toml::table{{"members", std::move(list)}});
  return t;
}

TEST(SetTeamTest, PropertyReadsAsInputWithTeamReplaced) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    DocGen gen(seed);
    std::vector<Chunk> chunks = gen.document();
    bool crlf = gen.coin(25);
    if (gen.coin(15)) {
      // Drop the text's final line feed.
      for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
        // The last chunk is often empty, so the loop goes back to the last one with text. Every
        // chunk with text ends in a line feed, so that is the character removed. Changing the
        // chunk itself, not the joined input, keeps the search below from asking for a line feed
        // the input never had.
        if (it->text.empty()) continue;
        it->text.pop_back();
        break;
      }
    }
    std::string input;
    for (const Chunk& c : chunks) input += c.text;
    if (crlf) {
      std::string converted;
      for (char ch : input) {
        // Only the joined input gets CRLF. The chunks keep plain line feeds, which is how their
        // text must appear in the output.
        if (ch == '\n') converted += '\r';
        converted += ch;
      }
      input = converted;
    }
    std::vector<TeamMemberConfig> members = gen.members();
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n--- input ---\n" + input);

    auto r = set_team(input, members);
    ASSERT_TRUE(r) << r.error().message();
    const std::string& out = *r;
    SCOPED_TRACE("--- output ---\n" + out);
    // No value in the pool holds a carriage return, so one found here would be a line end left
    // unconverted.
    EXPECT_EQ(out.find('\r'), std::string::npos);

    toml::table got = toml::parse(out, std::string_view("out.toml"));
    EXPECT_TRUE(got == expected_table(input, members));

    // Every chunk outside the team keeps its text, in order.
    std::size_t from = 0;
    for (const Chunk& c : chunks) {
      if (c.team) continue;
      std::string text = without_cr(c.text);
      // Each search starts where the last match ended, so a chunk that moved ahead of its
      // predecessor counts as lost.
      std::size_t at = out.find(text, from);
      ASSERT_NE(at, std::string::npos) << "lost chunk:\n" << text;
      from = at + text.size();
    }

    // The first output has the roster in its final place, so a second rewrite must find it, remove
    // it and put it back with the same empty lines around it.
    auto again = set_team(out, members);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, out);
  }
}

}  // namespace
}  // namespace kelvo::config
