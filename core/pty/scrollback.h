// The latest output of a process, bounded in size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::pty {

// A byte ring that keeps the newest `capacity` bytes appended to it. Memory
// grows with the output up to the capacity, then stays there. Not
// synchronised: its owner locks around it.
class Scrollback {
 public:
  static constexpr std::size_t kDefaultCapacity = 524288;  // 512 KiB

  explicit Scrollback(std::size_t capacity = kDefaultCapacity);

  void append(std::string_view bytes);
  // The kept bytes, oldest first.
  std::string snapshot() const;
  // The newest `max_bytes` of the kept bytes (all of them when fewer),
  // oldest first.
  std::string tail(std::size_t max_bytes) const;
  std::size_t size() const { return buf_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::string buf_;       // grows to capacity_, then is used as a ring
  std::size_t head_ = 0;  // once full: position of the oldest byte
};

}  // namespace kelvo::pty
