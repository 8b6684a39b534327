// A bounded multi-producer queue whose offers never wait: what does not fit
// is dropped at once.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace quelt::cloud {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // False (and the item dropped) when the queue is full.
  bool TryPush(T item) {
    std::lock_guard lk(mu_);
    if (items_.size() >= cap_) return false;
    items_.push_back(std::move(item));
    return true;
  }
  // Up to max items from the front, in queue order.
  std::vector<T> TakeUpTo(size_t max) {
    std::lock_guard lk(mu_);
    std::vector<T> out;
    while (out.size() < max && !items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return out;
  }
  // True while an offer would be dropped: lets a caller skip building it.
  bool Full() const {
    std::lock_guard lk(mu_);
    return items_.size() >= cap_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> items_;
};

}  // namespace quelt::cloud
