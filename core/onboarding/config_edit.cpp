/*
 * Turns an owner's request into a prompt for a rewritten kelvo.toml and takes the new file back
 * out of the reply. The current text and the cleaned request go into ask; both retry texts repeat
 * the prompt they are given in full, so a retry carries the whole task again. extract_toml and
 * extract_summary read a reply independently, the first by its fences and the second by its lines.
 * Nothing here writes the file, checks a proposal against the schema or keeps state between calls.
 */
#include "core/onboarding/config_edit.h"

#include "base/unicode.h"
#include "config/read_text_file.h"

namespace kelvo::config_edit {

namespace {

constexpr std::string_view kFence = "```";

}  // namespace

Result<std::string> read_config(const std::filesystem::path& root) {
  auto text = config::read_text_file(root / "kelvo.toml");
  if (text) return std::move(*text);
  // A missing file is no failure: it becomes an empty text, which ask words as a project without a
  // kelvo.toml.
  if (text.error().is_not_found()) return std::string();
  return Error::invalid("couldn't read kelvo.toml: " + text.error().message());
}

std::string clean_request(std::string_view request) {
  // Trimming first keeps leading white space from using up the limit. Control characters still
  // count towards it, as they are dropped only afterwards.
  const std::string_view kept = first_chars(trim_white_space(request), kMaxRequestChars);
  std::string out;
  out.reserve(kept.size());
  std::size_t pos = 0;
  while (pos < kept.size()) {
    const std::size_t start = pos;
    const char32_t c = next_char(kept, pos);
    const bool control = (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7f && c <= 0x9f);
    // Copies the character's own bytes, from start to the advanced pos, so nothing is re-encoded.
    if (!control) out.append(kept.substr(start, pos - start));
  }
  // The cut or a dropped control character can leave white space at an end, hence the second trim.
  return std::string(trim_white_space(out));
}

std::string ask(std::string_view current, std::string_view request, std::string_view schema) {
  std::string out =
      "You are editing kelvo.toml, the file that tells Kelvo how to set up and run this project for each agent "
      "session: [setup] runs once in a new git worktree, [run.<name>] are dev servers started on demand, [teardown] "
      "runs when a session is archived, [env] is extra environment. Every session gets its own ports in $KELVO_PORT "
      "and $KELVO_PORT_1..$KELVO_PORT_9 and its id in $KELVO_SESSION: use them instead of fixed ports or shared "
      "names, so sessions don't clash. You may read the project's files to get commands and paths right, but don't "
      "change any file.";
  out += "\n\n";
  if (is_blank(current)) {
    out += "The project has no kelvo.toml yet; write a new one.";
  } else {
    out += "The project's kelvo.toml now:\n";
    out += kFence;
    out += "toml\n";
    // Without its trailing white space the text is followed directly by the closing fence on a
    // line of its own.
    out += trim_white_space_end(current);
    out += "\n";
    out += kFence;
  }
  out += "\n\nThe change the owner asked for: ";
  out += request;
  out +=
      "\n\nKeep everything else (including comments) as it is. The file must match this JSON Schema exactly; keys "
      "that aren't in it are not allowed:\n";
  out += schema;
  out += "\n\nReply with one line `SUMMARY: <what you changed, one or two sentences>`, then the whole new kelvo.toml "
         "in a single ";
  out += kFence;
  out += "toml code block, and nothing else.";
  return out;
}

std::string retry_without_block(std::string_view prompt) {
  return std::string(prompt) + "\n\nYour last reply had no " + std::string(kFence) +
         "toml code block. Reply again in the format above.";
}

std::string retry_invalid(std::string_view prompt, std::string_view proposed,
                          const std::vector<config::Diagnostic>& diagnostics) {
  std::string out(prompt);
  out += "\n\nYour last proposal was:\n";
  out += kFence;
  out += "toml\n";
  out += trim_white_space_end(proposed);
  out += "\n";
  out += kFence;
  out += "\nIt doesn't match the schema:\n";
  for (std::size_t i = 0; i < diagnostics.size(); ++i) {
    if (i) out += "\n";
    const auto& d = diagnostics[i];
    out += d.line ? "- line " + std::to_string(*d.line) + ": " + d.message : "- " + d.message;
  }
  out += "\nFix that and reply again in the format above.";
  return out;
}

std::optional<std::string> extract_toml(std::string_view reply) {
  // The stretches between fences; every second one is a block (a last block
  // without its closing fence counts).
  std::vector<std::string_view> blocks;
  std::size_t at = 0;
  bool inside = false;
  while (true) {
    // Each fence flips inside: "Hi ```toml\na = 1\n``` bye" splits into "Hi ", "toml\na = 1\n" and
    // " bye", and only the middle stretch is kept.
    const std::size_t fence = reply.find(kFence, at);
    const std::string_view chunk = reply.substr(at, fence == std::string_view::npos ? reply.npos : fence - at);
    if (inside) blocks.push_back(chunk);
    if (fence == std::string_view::npos) break;
    at = fence + kFence.size();
    inside = !inside;
  }
  if (blocks.empty()) return std::nullopt;

  struct Block {
    std::string_view info, body;
  };
  auto split = [](std::string_view block) {
    const std::size_t feed = block.find('\n');
    // Without a line feed there is no info line: the whole block is body and never counts as
    // tagged.
    if (feed == std::string_view::npos) return Block{{}, block};
    return Block{trim_white_space(block.substr(0, feed)), block.substr(feed + 1)};
  };
  auto is_toml = [](std::string_view info) {
    if (info.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
      // Setting bit 0x20 folds ASCII upper case to lower: 'T' (0x54) becomes 't' (0x74).
      const char c = static_cast<char>(info[i] | 0x20);
      if (c != "toml"[i]) return false;
    }
    return true;
  };
  std::optional<Block> chosen;
  for (auto b : blocks) {
    Block block = split(b);
    // Overwritten on each match, so the last tagged block wins, even over a later untagged one.
    if (is_toml(block.info)) chosen = block;
  }
  if (!chosen) chosen = split(blocks.back());
  const std::string_view body = trim_white_space_end(chosen->body);
  // A blank chosen block gives nothing; an earlier filled one is not tried instead.
  if (is_blank(body)) return std::nullopt;
  return std::string(body) + "\n";
}

std::string extract_summary(std::string_view reply) {
  std::size_t at = 0;
  // After a final line feed, at equals the size: substr then gives an empty line and the loop
  // ends.
  while (at <= reply.size()) {
    const std::size_t feed = reply.find('\n', at);
    std::string_view line = trim_white_space(reply.substr(at, feed == std::string_view::npos ? reply.npos : feed - at));
    while (!line.empty() && (line.front() == ' ' || line.front() == '#' || line.front() == '*')) line.remove_prefix(1);
    if (line.starts_with("SUMMARY:")) {
      // The label is 8 characters long. "**SUMMARY:** Added a port" lost its leading stars above;
      // the two left before the text go next.
      std::string_view rest = trim_white_space(line.substr(8));
      while (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == '*') rest.remove_suffix(1);
      return std::string(trim_white_space(rest));
    }
    if (feed == std::string_view::npos) break;
    at = feed + 1;
  }
  return "";
}

std::vector<types::ConfigDiagnostic> api_diagnostics(const std::vector<config::Diagnostic>& diagnostics) {
  std::vector<types::ConfigDiagnostic> out;
  out.reserve(diagnostics.size());
  for (const auto& d : diagnostics) {
    // Any severity other than Error is reported as a warning.
    out.push_back({d.severity == config::Severity::Error ? "error" : "warning", d.message, d.line, d.column});
  }
  return out;
}

}  // namespace kelvo::config_edit
