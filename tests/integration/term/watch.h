// Follows a terminal's output from a thread of its own, so that tests can
// wait for text to appear and for the stream to end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "term/term.h"

namespace quelt::testing {

class Watch {
 public:
  explicit Watch(std::shared_ptr<term::Term> t) : t_(std::move(t)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context());
    cancel_ = cancel;
    gen_ = t_->BeginAttach();
    result_ = std::async(std::launch::async, [this, ctx = ctx] {
      auto r = t_->Stream(ctx, gen_, [this](std::string_view c) {
        std::lock_guard lk(mu_);
        out_.append(c);
        ++chunks_;
        cv_.notify_all();
        return base::Status{};
      });
      t_->EndAttach();
      {
        std::lock_guard lk(mu_);
        done_ = true;
      }
      cv_.notify_all();
      return r;
    });
  }
  ~Watch() {
    cancel_();
    if (result_.valid()) result_.wait();
  }

  // Waits until the output holds text (after the first `after` bytes).
  bool WaitFor(const std::string& text, std::chrono::milliseconds t = std::chrono::seconds(60),
               size_t after = 0) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(
        lk, t, [&] { return out_.find(text, std::min(after, out_.size())) != std::string::npos; });
  }
  // Waits for the stream to end and gives its result.
  term::StreamResult End(std::chrono::milliseconds t = std::chrono::seconds(60)) {
    if (result_.wait_for(t) != std::future_status::ready) {
      ADD_FAILURE() << "stream did not end; output so far: " << Output();
      cancel_();
    }
    return result_.get();
  }
  std::string Output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  size_t Chunks() {
    std::lock_guard lk(mu_);
    return chunks_;
  }
  void Cancel() { cancel_(); }

 private:
  std::shared_ptr<term::Term> t_;
  std::function<void()> cancel_;
  uint64_t gen_ = 0;
  std::future<term::StreamResult> result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  size_t chunks_ = 0;
  bool done_ = false;
};

}  // namespace quelt::testing
