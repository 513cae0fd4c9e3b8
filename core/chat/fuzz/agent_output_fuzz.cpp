// What reads an agent's output, from any bytes: the line splitter (fed in
// pieces, with a small cap), Claude Code's stream-JSON lines, Codex's event
// lines, the member scan of a line too deep to read, and the JSON taken out
// of a prose reply. Never a crash; no line over its cap; every text read is
// well-formed UTF-8, and every tool input read writes back as JSON that the
// strict reader takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "base/utf8.h"
#include "core/chat/claude_stream.h"
#include "core/chat/codex_events.h"
#include "core/process/line_buffer.h"
#include "json/codec.h"
#include "json/extract.h"
#include "json/members.h"

namespace {

using namespace kelvo;

void check_text(std::string_view text) {
  if (!is_valid_utf8(text)) std::abort();
}

// A value read from foreign text is JSON the core itself can read back.
void check_value(const boost::json::value& v) {
  const std::string text = json::to_string(v);
  check_text(text);
  if (!json::read<boost::json::value>(text, {.max_depth = json::kForeignText.max_depth})) std::abort();
}

void claude_line(std::string_view line) {
  chat::stream::Message msg = chat::stream::read_line(line);
  if (auto* a = std::get_if<chat::stream::Assistant>(&msg)) {
    check_text(a->id);
    for (const auto& block : a->blocks) {
      if (auto* t = std::get_if<chat::stream::TextBlock>(&block)) check_text(t->text);
      if (auto* t = std::get_if<chat::stream::ThinkingBlock>(&block)) check_text(t->text);
      if (auto* t = std::get_if<chat::stream::ToolUseBlock>(&block)) {
        check_text(t->name);
        check_value(t->input);
      }
    }
  } else if (auto* r = std::get_if<chat::stream::ToolResults>(&msg)) {
    for (const auto& result : r->results) check_text(result.text);
  } else if (auto* p = std::get_if<chat::stream::CanUseTool>(&msg)) {
    check_text(p->request_id);
    check_value(p->input);
    check_value(p->permission_suggestions);
  } else if (auto* u = std::get_if<chat::stream::UnreadableRequest>(&msg)) {
    check_text(u->request_id);
  } else if (auto* d = std::get_if<chat::stream::TextDelta>(&msg); d && d->text) {
    check_text(*d->text);
  }
}

void codex_line(std::string_view line) {
  chat::codex::Event e = chat::codex::read_line(line);
  if (auto* item = std::get_if<chat::codex::Item>(&e)) {
    check_text(json::to_string(types::ChatItem{1, 0, item->body}));
  } else if (auto* n = std::get_if<chat::codex::Notice>(&e)) {
    check_text(n->text);
  }
}

void one_line(std::string_view line) {
  claude_line(line);
  codex_line(line);
  if (auto type = json::top_level_text(line, "type")) check_text(*type);
  if (auto v = json::extract_array(line)) check_value(*v);
  if (auto v = json::extract_object(line)) check_value(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The whole input as one line: line feeds inside strings too.
  one_line(in);

  // Split into lines, in pieces the first byte chooses, under a cap the
  // second chooses.
  const std::size_t piece = size > 0 ? 1 + data[0] % 97 : 1;
  const std::size_t cap = size > 1 ? 16 + data[1] * 64 : 4096;
  process::LineBuffer lines;
  std::size_t lines_bytes = 0;
  auto take = [&](const process::LineBuffer::Line& line) {
    if (line.text.size() > cap) std::abort();
    lines_bytes += line.text.size() + line.skipped;
    one_line(line.text);
  };
  for (std::size_t at = 0; at < size; at += piece) {
    lines.input().append(in.substr(at, piece));
    while (auto line = lines.next(cap)) {
      take(*line);
      ++lines_bytes;  // its line feed
    }
  }
  if (auto last = lines.rest(cap)) take(*last);
  // Every byte is in a line, past a cap, or a line feed; each is looked at
  // once.
  if (lines_bytes != size || lines.scanned() > size) std::abort();
  return 0;
}
