/*
 * Builds the team texts in memory from prepared member records. `plain_text` and
 * `normalised_strengths` put names and strengths on one line, `team_block` and `subagent_file`
 * place them in fixed wording, and `agents_md_text` fits the block into an existing file. The
 * builders do not clean their input again, so the records must be prepared beforehand.
 */
#include "core/board/agent_files.h"

#include <algorithm>

#include "base/unicode.h"
#include "base/utf8.h"

namespace kelvo::board::agent_files {

namespace {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// The search resumes after the inserted text, so a replacement containing `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string plain_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_char(text, pos);
    if (is_control(c)) out.push_back(' ');
    else append_utf8(out, c);
  }
  return out;
}

std::string normalised_strengths(const std::optional<std::string>& strengths) {
  if (!strengths) return {};
  const std::string plain = plain_text(*strengths);
  std::string out;
  for (auto piece : split_white_space(plain)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::string team_block(const std::vector<MemberFile>& members) {
  std::string out;
  out.append(kTeamStart).append("\n## Team\n\n");
  out.append("This project is worked on by a team defined in `kelvo.toml` (`[team]`); [Kelvo](")
      .append(kProductLink)
      .append(") runs it. Each teammate also exists as a Claude Code subagent in `.claude/agents/`.\n\n");
  for (const auto& m : members) {
    out.append("- **").append(m.name).append("** (").append(m.title).append(")");
    if (!m.strengths.empty()) out.append(": ").append(m.strengths);
    out.push_back('\n');
  }
  out.append(
      "\nHow the team works: the lead plans and splits work and assigns it by fit; each teammate works in their "
      "own git branch and worktree; the owner reviews and approves what ships. Keep changes small, follow this "
      "file's conventions, and add tests with every change.\n");
  out.append(kTeamEnd);
  return out;
}

std::optional<std::string> agents_md_text(std::string_view old_text, std::string_view block) {
  std::string out;
  const auto start = old_text.find(kTeamStart);
  const auto end = old_text.find(kTeamEnd);
  // Text outside the markers is kept byte for byte. Markers in the wrong order, or only one of
  // them, do not count as a pair, and the block is appended instead.
  if (start != std::string_view::npos && end != std::string_view::npos && start < end) {
    out.append(old_text.substr(0, start)).append(block).append(old_text.substr(end + kTeamEnd.size()));
  } else if (!is_blank(old_text)) {
    // "Intro\n" becomes "Intro", a blank line, the block and a line feed. A second save with the
    // same block then finds the markers, rebuilds the same text and returns nothing.
    out.append(trim_white_space_end(old_text)).append("\n\n").append(block).append("\n");
  } else {
    out.append("# AGENTS.md\n\n").append(block).append("\n");
  }
  if (out == old_text) return std::nullopt;
  return out;
}

std::string subagent_file(const MemberFile& m) {
  std::string about = m.strengths;
  if (about.empty() && m.role_template) about = m.role_template->summary;
  // The description is an unquoted YAML value, where a colon followed by a blank would be read as
  // a key. "API: design" becomes "API - design".
  std::string description = replace_all(m.name + " (" + m.title + "). " + about, ":", " -");
  std::string out = "---\nname: " + m.id + "\ndescription: " + description + "\n";
  // A member with no agent set counts as `claude-code`. For another agent, or a model containing
  // none of the three words, the model line is left out. The first word found is written alone, so
  // "Claude-Opus-X" gives "model: opus".
  if ((!m.agent || *m.agent == "claude-code") && m.model) {
    const std::string model = lower_case(*m.model);
    for (std::string_view word : {"opus", "sonnet", "haiku"}) {
      if (model.find(word) != std::string::npos) {
        out.append("model: ").append(word).append("\n");
        break;
      }
    }
  }
  out.append("---\n").append(kManagedMarker).append("\n\n");
  out.append("You are ").append(m.name).append(", the ").append(m.title).append(" on this project's team.");
  if (m.role_template) out.append(" ").append(m.role_template->instructions);
  out.append("\n");
  if (!m.strengths.empty()) out.append("\nYour strengths: ").append(m.strengths).append("\n");
  out.append("\nThe team and the project's conventions are described in AGENTS.md.\n");
  return out;
}

}  // namespace kelvo::board::agent_files
