#include "core/process/line_buffer.h"

#include <utility>

namespace kelvo::process {

std::optional<LineBuffer::Line> LineBuffer::next(std::size_t cap) {
  const std::size_t nl = buf_.find('\n', scanned_);
  const std::size_t end = nl == std::string::npos ? buf_.size() : nl;
  scanned_total_ += end - scanned_;
  if (over_) {
    // Past the cap: what came since belongs to the dropped tail.
    skipped_ += end - scanned_;
    if (nl == std::string::npos) {
      buf_.resize(scanned_);
      return std::nullopt;
    }
    return take(scanned_, nl + 1 - scanned_);
  }
  if (nl == std::string::npos) {
    scanned_ = end;
    if (end - start_ > cap) {
      skipped_ += end - start_ - cap;
      scanned_ = start_ + cap;
      buf_.resize(scanned_);
      over_ = true;
    }
    return std::nullopt;
  }
  if (nl - start_ > cap) {
    skipped_ += nl - start_ - cap;
    return take(start_ + cap, nl + 1 - (start_ + cap));
  }
  return take(nl, 1);
}

std::optional<LineBuffer::Line> LineBuffer::rest(std::size_t cap) {
  if (auto line = next(cap)) return line;
  if (start_ == buf_.size() && !over_) return std::nullopt;
  return take(buf_.size(), 0);
}

LineBuffer::Line LineBuffer::take(std::size_t text_end, std::size_t drop) {
  const std::size_t after = text_end + drop;
  Line line;
  line.skipped = std::exchange(skipped_, 0);
  over_ = false;
  if (text_end - start_ > kKeep) {
    // A large line takes the buffer's room with it, so that the reader
    // keeps none of it once the line is dropped; the bytes after it move
    // to a buffer of their own size.
    std::string after_bytes = buf_.substr(after);
    buf_.resize(text_end);
    buf_.erase(0, start_);
    line.text = std::move(buf_);
    buf_ = std::move(after_bytes);
    start_ = scanned_ = 0;
    return line;
  }
  line.text = buf_.substr(start_, text_end - start_);
  if (after == buf_.size()) {
    buf_.clear();
    start_ = scanned_ = 0;
  } else if (after > kKeep && after >= buf_.size() - after) {
    // Taken lines are dropped in batches, each at most as large as what
    // stays: every byte is moved a bounded number of times.
    buf_.erase(0, after);
    start_ = scanned_ = 0;
  } else {
    start_ = scanned_ = after;
  }
  if (buf_.capacity() > kKeep && buf_.size() - start_ <= buf_.capacity() / 4) {
    buf_ = buf_.substr(start_);
    start_ = scanned_ = 0;
  }
  return line;
}

}  // namespace kelvo::process
