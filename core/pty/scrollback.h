// The latest output of a process, bounded in size.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kelvo::pty {

// A byte ring that keeps the newest `capacity` bytes appended to it. Memory
// grows with the output (doubling, from 64 bytes) and never past the capacity,
// where it then stays. Not synchronised: its owner locks around it.
class Scrollback {
 public:
  static constexpr std::size_t kDefaultCapacity = 524288;  // 512 KiB

  explicit Scrollback(std::size_t capacity = kDefaultCapacity);

  void append(std::string_view bytes);
  // The kept bytes, oldest first.
  std::string snapshot() const;
  // The same from the start of a line, for a terminal that shows them
  // from its top: when the bytes dropped cut into a line, what is left of
  // it (part of a character, of an escape sequence) goes too, unless no
  // line ends among the kept bytes.
  std::string snapshot_from_line() const;
  // The newest `max_bytes` of the kept bytes (all of them when fewer),
  // oldest first.
  std::string tail(std::size_t max_bytes) const;
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Bytes allocated for the ring now.
  std::size_t reserved() const { return reserved_; }

 private:
  // The kept bytes as two runs (the second empty until the ring wraps),
  // oldest first.
  std::string_view first() const;
  std::string_view second() const;
  // The kept byte at `i` from the oldest.
  char at(std::size_t i) const;

  std::size_t capacity_;
  // Grows to capacity_, then is used as a ring. Not a std::string: its
  // growth may allocate past the size asked for.
  std::unique_ptr<char[]> buf_;
  std::size_t reserved_ = 0;
  std::size_t size_ = 0;
  std::size_t head_ = 0;  // once full: position of the oldest byte
  // The oldest kept byte continues a line whose start was dropped (the
  // last byte dropped ended no line).
  bool cut_line_ = false;
};

}  // namespace kelvo::pty
