/*
 * Keeps the newest bytes of a stream in one buffer, filled front to back until it reaches capacity
 * and overwritten in a circle from then on. Appending also records whether the dropped bytes ended
 * inside a line, and the readers join the two runs, oldest first, into a copy.
 */
#include "core/pty/scrollback.h"

#include <algorithm>
#include <cstring>

namespace kelvo::pty {

namespace {
// A quiet terminal (a shell at its prompt) shows a few dozen bytes.
constexpr std::size_t kFirstReserve = 64;
}  // namespace

Scrollback::Scrollback(std::size_t capacity) : capacity_(capacity) {}

void Scrollback::append(std::string_view bytes) {
  if (capacity_ == 0 || bytes.empty()) return;
  // Must come before any copying, since at() reads bytes about to be overwritten. With capacity 4,
  // "a\nb" kept and "cd" appended, last is 0, an 'a', so cut_line_ becomes true.
  if (size_ + bytes.size() > capacity_) {
    // The last byte to go, counted over the kept bytes and then `bytes`.
    const std::size_t last = size_ + bytes.size() - capacity_ - 1;
    cut_line_ = (last < size_ ? at(last) : bytes[last - size_]) != '\n';
  }
  if (bytes.size() > capacity_) bytes.remove_prefix(bytes.size() - capacity_);
  if (size_ < capacity_) {
    const std::size_t n = std::min(capacity_ - size_, bytes.size());
    if (size_ + n > reserved_) {
      const std::size_t want = std::min(capacity_, std::max({size_ + n, reserved_ * 2, kFirstReserve}));
      auto grown = std::make_unique_for_overwrite<char[]>(want);
      // Growth happens only before the ring is full, so the kept bytes start at 0 and one copy
      // moves them.
      if (size_ > 0) std::memcpy(grown.get(), buf_.get(), size_);
      buf_ = std::move(grown);
      reserved_ = want;
    }
    std::memcpy(buf_.get() + size_, bytes.data(), n);
    size_ += n;
    bytes.remove_prefix(n);
    // Once full, the oldest byte is at the front.
    head_ = 0;
  }
  // Reached with bytes left only when full: head_ is both the oldest byte and the next to
  // overwrite.
  while (!bytes.empty()) {
    const std::size_t n = std::min(capacity_ - head_, bytes.size());
    std::memcpy(buf_.get() + head_, bytes.data(), n);
    head_ = (head_ + n) % capacity_;
    bytes.remove_prefix(n);
  }
}

std::string_view Scrollback::first() const {
  if (size_ < capacity_) return {buf_.get(), size_};
  return {buf_.get() + head_, size_ - head_};
}

std::string_view Scrollback::second() const {
  if (size_ < capacity_) return {};
  return {buf_.get(), head_};
}

char Scrollback::at(std::size_t i) const {
  const std::string_view a = first();
  return i < a.size() ? a[i] : second()[i - a.size()];
}

std::string Scrollback::snapshot() const {
  std::string out;
  out.reserve(size_);
  out.append(first());
  out.append(second());
  return out;
}

std::string Scrollback::snapshot_from_line() const {
  std::string out = snapshot();
  if (!cut_line_) return out;
  const std::size_t end = out.find('\n');
  if (end == std::string::npos) return out;
  out.erase(0, end + 1);
  return out;
}

std::string Scrollback::tail(std::size_t max_bytes) const {
  const std::size_t n = std::min(max_bytes, size_);
  const std::string_view a = first();
  const std::string_view b = second();
  std::string out;
  out.reserve(n);
  // With runs of 3 and 5 bytes and n = 6, this takes the last byte of the first run.
  if (n > b.size()) out.append(a.substr(a.size() - (n - b.size())));
  out.append(b.substr(b.size() - std::min(n, b.size())));
  return out;
}

}  // namespace kelvo::pty
