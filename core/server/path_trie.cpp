/*
 * Stores route patterns as a tree with one node per segment and matches paths by walking it depth
 * first. Nodes refer to each other by index into one vector, with the root at 0, because growing
 * the vector may move them. insert and match cut paths with the same split_path, so both see the
 * same segments.
 */
#include "core/server/path_trie.h"

#include <stdexcept>

namespace kelvo::server {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    // Even an empty rest is pushed, so "/" gives one empty segment. The views point into the
    // caller's text, which must outlive them.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::size_t PathTrie::insert(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
  }
  std::size_t node = 0;
  for (auto seg : split_path(pattern)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      auto name = seg.substr(1, seg.size() - 2);
      if (name.empty()) throw std::invalid_argument("empty capture in " + std::string(pattern));
      if (!nodes_[node].capture) {
        // The child's index is the current size, so it must be taken before the node is appended.
        nodes_[node].capture = nodes_.size();
        nodes_[node].capture_name = std::string(name);
        nodes_.emplace_back();
      } else if (nodes_[node].capture_name != name) {
        throw std::invalid_argument("capture {" + std::string(name) + "} conflicts with {" +
                                    nodes_[node].capture_name + "} in " + std::string(pattern));
      }
      node = *nodes_[node].capture;
    } else {
      auto it = nodes_[node].literals.find(seg);
      if (it == nodes_[node].literals.end()) {
        it = nodes_[node].literals.emplace(std::string(seg), nodes_.size()).first;
        nodes_.emplace_back();
      }
      node = it->second;
    }
  }
  if (!nodes_[node].id) nodes_[node].id = next_id_++;
  return *nodes_[node].id;
}

bool PathTrie::match_from(std::size_t node, const std::vector<std::string_view>& segs,
                          std::size_t i, Match& out) const {
  const Node& n = nodes_[node];
  if (i == segs.size()) {
    if (!n.id) return false;
    out.id = *n.id;
    return true;
  }
  // With `/a/b/c` and `/a/{x}/d`, the path `/a/b/d` first follows the literal `b`, fails at `d`,
  // and then comes back to try the capture with `b`.
  if (auto it = n.literals.find(segs[i]); it != n.literals.end()) {
    if (match_from(it->second, segs, i + 1, out)) return true;
  }
  if (n.capture && !segs[i].empty()) {
    out.params.emplace_back(n.capture_name, std::string(segs[i]));
    if (match_from(*n.capture, segs, i + 1, out)) return true;
    // Undoes the capture of a failed branch, so that `out` holds only the parameters of the route
    // finally matched.
    out.params.pop_back();
  }
  return false;
}

std::optional<PathTrie::Match> PathTrie::match(std::string_view path) const {
  Match m{0, {}};
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (!match_from(0, split_path(path), 0, m)) return std::nullopt;
  return m;
}

}  // namespace kelvo::server
