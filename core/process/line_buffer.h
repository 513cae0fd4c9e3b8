// Splits a stream of bytes into lines ("\n" ends one), for readers of a
// child's output.
//
//   LineBuffer lines;
//   lines.input().append(bytes);                 // what a read gave
//   while (auto line = lines.next(cap)) ...       // each whole line
//   if (auto last = lines.rest(cap)) ...          // at the end of input
//
// Guarantees:
// - every byte is looked at once for a line feed, whatever the chunks'
//   sizes: a line that arrives in a thousand pieces costs what it would in
//   one (`scanned()` counts the bytes looked at);
// - a line longer than `cap` bytes keeps its first `cap` bytes; the rest of
//   it, up to its line feed, is dropped as it arrives and counted in
//   `Line::skipped`, so a line of any length holds at most `cap` bytes (plus
//   one read) in memory;
// - once a line of more than `kKeep` bytes has been taken, its room is given
//   back: a long-lived reader holds no more than what it still has to give.
//
// Not thread-safe: one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::process {

class LineBuffer {
 public:
  // The room a buffer keeps after a line: more than this is given back.
  // (As much as one read adds at most, so that streaming output of short
  // lines does not allocate anew for every read.)
  static constexpr std::size_t kKeep = 1 << 20;

  struct Line {
    std::string text;         // without its "\n"; at most `cap` bytes
    std::uint64_t skipped = 0;  // bytes of the line past the cap, dropped
  };

  // Where the bytes read go: append at its end, change nothing before.
  std::string& input() { return buf_; }

  // The next whole line, or nothing while its line feed has not come.
  std::optional<Line> next(std::size_t cap);
  // At the end of input: what is left, as a last line without "\n"; nothing
  // when nothing is left.
  std::optional<Line> rest(std::size_t cap);

  // Bytes looked at for a line feed so far.
  std::uint64_t scanned() const { return scanned_total_; }
  // The room the buffer holds now.
  std::size_t capacity() const { return buf_.capacity(); }

 private:
  // Makes `Line` of buf_[start_, end) and drops it and the `drop` bytes after.
  Line take(std::size_t end, std::size_t drop);

  std::string buf_;
  std::size_t start_ = 0;    // where the current line begins
  std::size_t scanned_ = 0;  // buf_[start_, scanned_) holds no line feed
  std::uint64_t skipped_ = 0;  // bytes of the current line dropped so far
  bool over_ = false;        // the current line passed the cap
  std::uint64_t scanned_total_ = 0;
};

}  // namespace kelvo::process
