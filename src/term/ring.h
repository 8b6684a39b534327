// The replay buffer of a terminal: the last Capacity bytes of everything
// its shell printed, with the count of all bytes ever appended, so that a
// reader can ask for the output from any offset still held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::term {

class OutputRing {
 public:
  static constexpr size_t kDefaultCapacity = 262144;

  explicit OutputRing(size_t capacity = kDefaultCapacity) : cap_(capacity) {}

  // Appends a chunk; the oldest bytes leave once more than the capacity is
  // held.
  void Append(std::string_view chunk);
  // Bytes ever appended.
  int64_t Total() const { return total_; }
  // Bytes held: min(Total(), capacity).
  size_t Size() const { return size_; }
  // Offset of the oldest byte held (Total() - Size()).
  int64_t Start() const { return total_ - static_cast<int64_t>(size_); }
  // The bytes from offset pos to the end; a pos before Start() gives the
  // bytes from Start() (the rest has left the buffer), one at or past the
  // end gives nothing.
  std::string From(int64_t pos) const;

 private:
  size_t cap_;
  std::vector<char> data_;  // grows up to cap_, then wraps
  size_t head_ = 0;         // index of the oldest byte once wrapped
  size_t size_ = 0;
  int64_t total_ = 0;
};

}  // namespace quelt::term
