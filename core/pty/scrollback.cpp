#include "core/pty/scrollback.h"

#include <algorithm>
#include <cstring>

namespace kelvo::pty {

Scrollback::Scrollback(std::size_t capacity) : capacity_(capacity) {}

void Scrollback::append(std::string_view bytes) {
  if (capacity_ == 0) return;
  if (bytes.size() >= capacity_) {
    buf_.assign(bytes.substr(bytes.size() - capacity_));
    head_ = 0;
    return;
  }
  if (buf_.size() < capacity_) {
    std::size_t n = std::min(capacity_ - buf_.size(), bytes.size());
    buf_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    // Once full, the oldest byte is at the front.
    head_ = 0;
  }
  while (!bytes.empty()) {
    std::size_t n = std::min(capacity_ - head_, bytes.size());
    std::memcpy(buf_.data() + head_, bytes.data(), n);
    head_ = (head_ + n) % capacity_;
    bytes.remove_prefix(n);
  }
}

std::string Scrollback::snapshot() const {
  if (buf_.size() < capacity_ || head_ == 0) return buf_;
  std::string out;
  out.reserve(buf_.size());
  out.append(buf_, head_, std::string::npos);
  out.append(buf_, 0, head_);
  return out;
}

std::string Scrollback::tail(std::size_t max_bytes) const {
  const std::size_t n = std::min(max_bytes, buf_.size());
  if (buf_.size() < capacity_ || head_ == 0) return buf_.substr(buf_.size() - n);
  // Full ring: the newest byte is just before head_.
  std::string out;
  out.reserve(n);
  if (n > head_) out.append(buf_, capacity_ - (n - head_), std::string::npos);
  out.append(buf_, head_ - std::min(n, head_), std::min(n, head_));
  return out;
}

}  // namespace kelvo::pty
