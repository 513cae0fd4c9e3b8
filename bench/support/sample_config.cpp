/*
 * Builds a configuration text of fixed length by collecting its lines in a vector, one entry per
 * line, and joining them at the end. Repeated sections come from loops, and filler comments make
 * up the difference to 200. A change to a section therefore shifts only the filler, as long as the
 * lines before it stay within 199.
 */
#include "bench/support/sample_config.h"

#include <string>
#include <vector>

namespace kelvo::bench {

std::string sample_kelvo_toml() {
  std::vector<std::string> lines = {
      "#:schema https://kelvo.dev/schema/kelvo.json",
      "# Shop: a storefront and its API.",
      "",
      "[project]",
      "name = \"Shop\"",
      "base_branch = \"main\"",
      "default_agent = \"claude-code\"",
      "branch_prefix = \"kelvo/\"",
      "team = \"full-stack\"",
      "",
      "[setup]",
      "script = \"\"\"",
      "pnpm install --frozen-lockfile",
      "pnpm build:deps",
      "\"\"\"",
      "copy = [\".env\", \"api/.env\"]",
      "symlink = [\"node_modules/.cache\"]",
      "",
      "[teardown]",
      "script = \"docker compose down\"",
      "shell = [\"bash\", \"-lc\"]",
      "",
      "[env]",
      "API_URL = \"http://localhost:$KELVO_PORT_1\"",
      "NODE_ENV = \"development\"",
      "",
  };
  // Seven lines a service: 12 rounds add 84 to the 26 above, giving 110. The three agents then
  // bring 12 more, and the checks and ports 6, so 128 stand before the team.
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    lines.push_back("# Service " + n + " of the dev stack.");
    lines.push_back("[run.service-" + n + "]");
    lines.push_back("cmd = \"pnpm --filter app-" + n + " dev --port $KELVO_PORT\"");
    lines.push_back("url = \"http://localhost:$KELVO_PORT\"");
    lines.push_back("cwd = \"apps/app-" + n + "\"");
    lines.push_back("env = { LOG_LEVEL = \"debug\", APP = \"" + n + "\" }");
    lines.push_back("");
  }
  for (const char* agent : {"claude-code", "codex", "mytool"}) {
    lines.push_back(std::string("[agents.") + agent + "]");
    lines.push_back("model = \"some-model\"");
    lines.push_back("args = [\"--verbose\", \"--color=never\"]");
    lines.push_back("");
  }
  lines.push_back("[checks]");
  lines.push_back("test = \"pnpm test\"");
  lines.push_back("lint = \"pnpm lint\"");
  lines.push_back("");
  lines.push_back("[ports]");
  lines.push_back("extra = 3");
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    lines.push_back("");
    lines.push_back("[[team.members]]");
    lines.push_back("id = \"mate-" + n + "\"");
    lines.push_back("name = \"Mate " + n + "\"");
    lines.push_back("role = \"developer\"");
    lines.push_back("strengths = \"Careful with migrations; writes tests first.\"");
    lines.push_back("agent = \"claude-code\"");
  }
  while (lines.size() < 199) lines.push_back("# notes");
  lines.push_back("# end");
  std::string text;
  // Every entry gets its newline, the last included, so newlines and entries match in number.
  for (const auto& l : lines) text += l + "\n";
  return text;
}

}  // namespace kelvo::bench
