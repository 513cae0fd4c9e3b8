#include "config/set_team.h"

#include <toml++/toml.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "config/line_col.h"
#include "config/toml_bounds.h"
#include "config/toml_error.h"
#include "config/toml_layout.h"

namespace kelvo::config {
namespace {

// Decodes one UTF-8 character at `i`; malformed bytes count as themselves.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) len = 1;
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Control characters that no unescaped TOML string may hold.
bool is_control(char c) {
  auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\t' && c != '\n') || b == 0x7F;
}

std::string escaped_basic(std::string_view value) {
  bool multiline = value.find('\n') != std::string_view::npos;
  std::string out = multiline ? "\"\"\"\n" : "\"";
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\n"; break;
      case '\t': out += "\t"; break;
      default:
        if (is_control(c)) {
          static const char* hex = "0123456789ABCDEF";
          auto b = static_cast<unsigned char>(c);
          out += "\\u00";
          out += hex[b >> 4];
          out += hex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += multiline ? "\"\"\"" : "\"";
  return out;
}

// --- The key tree of the kept statements ------------------------------------

// Enough of the document's structure to walk its tables in key order.
struct Node {
  enum class Kind { Table, Array, Value };
  Kind kind = Kind::Table;
  // Tables with a header carry the header's statement index + 1; the root
  // carries 0; implicit and dotted tables carry none.
  std::optional<std::size_t> position;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> children;  // Table
  std::vector<std::unique_ptr<Node>> elements;                          // Array

  Node* child(const std::string& key, Kind make) {
    for (auto& [k, n] : children) {
      if (k == key) return n.get();
    }
    auto n = std::make_unique<Node>();
    n->kind = make;
    children.emplace_back(key, std::move(n));
    return children.back().second.get();
  }
};

// A table along a path: the last element of an array of tables stands for
// the array, as TOML's headers mean it.
Node* descend(Node* node, const std::string& key) {
  Node* next = node->child(key, Node::Kind::Table);
  if (next->kind == Node::Kind::Array && !next->elements.empty()) return next->elements.back().get();
  return next;
}

void walk(const Node& node, std::size_t& last) {
  if (node.position) last = *node.position;
  for (const auto& [key, child] : node.children) {
    if (child->kind == Node::Kind::Table) {
      walk(*child, last);
    } else if (child->kind == Node::Kind::Array) {
      for (const auto& element : child->elements) walk(*element, last);
    }
  }
}

void append_without_cr(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t cr = text.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(text.substr(i));
      return;
    }
    out.append(text.substr(i, cr - i));
    i = cr + 1;
  }
}

void append_member(std::string& out, const TeamMemberConfig& m) {
  out += "[[team.members]]\n";
  auto line = [&out](std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += toml_string(value);
    out += '\n';
  };
  line("id", m.id);
  line("name", m.name);
  line("role", m.role);
  auto optional = [&line](std::string_view key, const std::optional<std::string>& value) {
    if (value && !is_blank(*value)) line(key, *value);
  };
  optional("strengths", m.strengths);
  optional("agent", m.agent);
  optional("model", m.model);
  optional("photo", m.photo);
}

}  // namespace

bool is_blank(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    if (!is_unicode_space(next_code_point(value, i))) return false;
  }
  return true;
}

std::string toml_string(std::string_view value) {
  bool has_dquote = false, has_squote = false, has_backslash = false, has_newline = false,
       has_control = false;
  for (char c : value) {
    has_dquote |= c == '"';
    has_squote |= c == '\'';
    has_backslash |= c == '\\';
    has_newline |= c == '\n';
    has_control |= is_control(c);
  }
  auto wrap = [&](std::string_view quotes) {
    std::string out(quotes);
    // A reader drops a line feed right after the opening quotes.
    if (quotes.size() == 3 && has_newline) out += '\n';
    out += value;
    out += quotes;
    return out;
  };
  if (!has_dquote && !has_backslash && !has_newline && !has_control) return wrap("\"");
  if (!has_squote && !has_newline && !has_control) return wrap("'");
  if (!has_backslash && !has_control && value.find("\"\"\"") == std::string_view::npos) {
    return wrap("\"\"\"");
  }
  if (!has_control && value.find("'''") == std::string_view::npos) return wrap("'''");
  return escaped_basic(value);
}

Result<std::string> set_team(std::string_view text, std::span<const TeamMemberConfig> members) {
  // As when loading: a text too deep for the reader fails like a syntax error.
  if (auto over = check_toml_bounds(text)) {
    const LineCol at = line_col(text, over->offset);
    return Error::invalid(toml_error_text(text, at.line, at.column, over->message));
  }
  try {
    (void)toml::parse(text, std::string_view("kelvo.toml"));
  } catch (const toml::parse_error& e) {
    return Error::invalid(toml_error_text(text, e.source().begin.line, e.source().begin.column,
                                          e.description()));
  }
  // A byte-order mark stays the first bytes of the file, whatever goes
  // before or after the rest: in front of anything else it is no mark and
  // the reader refuses the text.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const bool bom = text.starts_with(kBom);
  if (bom) text.remove_prefix(kBom.size());
  auto scanned = scan_toml_layout(text);
  if (!scanned) return std::move(scanned).error().context("cannot rewrite the team section");
  const TomlLayout& layout = *scanned;
  const auto& statements = layout.statements;

  // Which statements stay, and the key tree they make.
  std::vector<bool> keep(statements.size(), true);
  Node root;
  root.position = 0;
  Node* table = &root;
  bool in_team = false;
  bool at_root = true;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const TomlStatement& st = statements[i];
    if (st.kind == TomlStatement::Kind::KeyValue) {
      keep[i] = !(in_team || (at_root && st.key.front() == "team"));
      if (!keep[i]) continue;
      Node* node = table;
      for (std::size_t k = 0; k + 1 < st.key.size(); ++k) node = descend(node, st.key[k]);
      node->child(st.key.back(), Node::Kind::Value);
      continue;
    }
    at_root = false;
    in_team = st.key.front() == "team";
    keep[i] = !in_team;
    if (in_team) continue;
    Node* node = &root;
    for (std::size_t k = 0; k + 1 < st.key.size(); ++k) node = descend(node, st.key[k]);
    if (st.kind == TomlStatement::Kind::Table) {
      table = node->child(st.key.back(), Node::Kind::Table);
    } else {
      Node* array = node->child(st.key.back(), Node::Kind::Array);
      array->elements.push_back(std::make_unique<Node>());
      table = array->elements.back().get();
    }
    table->position = i + 1;
  }

  // The new section follows the table met last in key order: before the next
  // kept header after that table, or before the trailing trivia.
  std::size_t last = 0;
  walk(root, last);
  std::size_t insert_before = statements.size();
  for (std::size_t i = last; i < statements.size(); ++i) {
    if (keep[i] && statements[i].kind != TomlStatement::Kind::KeyValue) {
      insert_before = i;
      break;
    }
  }

  std::string out(bom ? kBom : std::string_view());
  out.reserve(kBom.size() + text.size() + members.size() * 96);
  bool wrote_any = false;
  auto write_team = [&] {
    for (const TeamMemberConfig& m : members) {
      if (wrote_any) out += '\n';
      append_member(out, m);
      wrote_any = true;
    }
  };
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (i == insert_before) write_team();
    if (!keep[i]) continue;
    const TomlStatement& st = statements[i];
    append_without_cr(out, text.substr(st.trivia_begin, st.end - st.trivia_begin));
    if (out.empty() || out.back() != '\n') out += '\n';
    wrote_any = true;
  }
  if (insert_before == statements.size()) write_team();
  append_without_cr(out, text.substr(layout.trailing_begin));
  // The text is not parsed again here: the caller reads it back before
  // writing it (and a second parse would double the cost of a save).
  return out;
}

}  // namespace kelvo::config
