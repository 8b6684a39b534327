// A cancellation context: a token that a caller hands down to work that may
// block (a database connect, a running statement) so that the work can be
// abandoned when the caller goes away, is cancelled, or runs out of time.
// Contexts form a tree: cancelling one cancels every context derived from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quelt::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  Context();

  // A child that is cancelled by the returned function (safe to call more
  // than once, from any thread) or when the parent ends.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at the deadline (the earlier of it and the
  // parent's). The returned function cancels it early.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);

  // True once cancelled or past the deadline.
  bool Done() const;
  // True when cancelled explicitly (this context or an ancestor), as opposed
  // to having run out of time.
  bool Cancelled() const;
  // "context canceled", "context deadline exceeded", or empty while live.
  std::string Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Milliseconds until the deadline (0 when past), or -1 without one:
  // the form poll() takes.
  int PollTimeoutMs() const;

  // Registers fn to run once when the context is cancelled (on the thread
  // that cancels it; at once, on this thread, when it is already cancelled).
  // Deadlines do not run callbacks: waiters compute their own time-outs.
  // The callback is unregistered when the returned handle goes away.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<struct ContextState> ctx_;
    uint64_t id_ = 0;
  };
  Registration OnCancel(std::function<void()> fn) const;

  // Identity comparison (same node of the tree).
  bool operator==(const Context& o) const { return state_ == o.state_; }

 private:
  explicit Context(std::shared_ptr<struct ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<struct ContextState> state_;
};

}  // namespace quelt::base
