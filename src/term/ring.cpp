#include "term/ring.h"

#include "base/check.h"

#include <algorithm>
#include <cstring>

namespace quelt::term {

void OutputRing::Append(std::string_view chunk) {
  total_ += static_cast<int64_t>(chunk.size());
  if (cap_ == 0) return;
  if (chunk.size() >= cap_) {
    // Only the chunk's tail survives; lay it out from the start.
    chunk.remove_prefix(chunk.size() - cap_);
    data_.assign(chunk.begin(), chunk.end());
    head_ = 0;
    size_ = cap_;
    return;
  }
  if (data_.size() < cap_) {
    // Still growing: the held bytes lie in order from index 0.
    size_t room = cap_ - data_.size();
    size_t now = std::min(room, chunk.size());
    data_.insert(data_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(now));
    size_ = data_.size();
    chunk.remove_prefix(now);
    if (chunk.empty()) return;
    head_ = 0;  // full from here on
  }
  // Full: overwrite the oldest bytes in place.
  QUELT_CHECK(data_.size() == cap_ && chunk.size() < cap_);
  size_t tail = (head_ + size_) % cap_;  // == head_ when full
  size_t first = std::min(chunk.size(), cap_ - tail);
  std::memcpy(data_.data() + tail, chunk.data(), first);
  std::memcpy(data_.data(), chunk.data() + first, chunk.size() - first);
  head_ = (head_ + chunk.size()) % cap_;
}

std::string OutputRing::From(int64_t pos) const {
  int64_t start = Start();
  if (pos < start) pos = start;
  if (pos >= total_) return {};
  size_t skip = static_cast<size_t>(pos - start);
  QUELT_CHECK(skip < size_ && size_ <= data_.size());
  size_t n = size_ - skip;
  std::string out(n, '\0');
  size_t at = (head_ + skip) % std::max<size_t>(cap_, 1);
  size_t first = std::min(n, data_.size() - at);
  std::memcpy(out.data(), data_.data() + at, first);
  std::memcpy(out.data() + first, data_.data(), n - first);
  return out;
}

}  // namespace quelt::term
