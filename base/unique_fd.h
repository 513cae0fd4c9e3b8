// An owned file descriptor, closed when its owner goes.
//
// A `UniqueFd` holds one descriptor or none (-1). It closes what it holds on
// destruction and on `reset`; `release` hands the descriptor over without
// closing it. It moves but never copies, so a descriptor has one owner and is
// closed once. Errors of close() are not reported: there is nothing a caller
// could do about them, and the descriptor is gone either way.
//
// Not thread-safe: one owner uses it at a time, as with any value.
#pragma once

#include <utility>

namespace kelvo {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes `fd` over; a negative value holds nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor held, or -1.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up the descriptor without closing it; holds nothing afterwards.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (unless it is `fd` itself) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace kelvo
