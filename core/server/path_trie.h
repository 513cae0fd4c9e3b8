// Matching of request paths against route patterns.
//
// A pattern is a path whose segments are literals or captures written in
// braces (`/projects/{id}/board`). A capture takes exactly one non-empty
// segment; literals match case-sensitively. Where a literal and a capture
// could both take a segment, the literal is tried first and the capture only
// when the rest of the path finds no route through the literal.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/request.h"

namespace kelvo::server {

class PathTrie {
 public:
  struct Match {
    std::size_t id;     // as returned by insert
    PathParams params;  // raw captured segments, in path order
  };

  // Adds a pattern and returns its id; a pattern added twice keeps its id.
  // Throws std::invalid_argument for a pattern that does not begin with '/',
  // has an empty capture name, or names a capture differently from another
  // pattern's capture at the same place.
  std::size_t insert(std::string_view pattern);

  std::optional<Match> match(std::string_view path) const;

 private:
  struct Node {
    std::map<std::string, std::size_t, std::less<>> literals;
    std::optional<std::size_t> capture;  // child node taking any segment
    std::string capture_name;
    std::optional<std::size_t> id;
  };
  bool match_from(std::size_t node, const std::vector<std::string_view>& segs, std::size_t i,
                  Match& out) const;

  std::vector<Node> nodes_{Node{}};
  std::size_t next_id_ = 0;
};

// The segments of a path after its leading '/': "/a/b/" gives "a", "b", "".
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace kelvo::server
