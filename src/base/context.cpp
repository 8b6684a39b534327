/*
 * Cancellation runs as a push down the tree: each derived context registers a callback on its
 * parent that cancels the child's own state. That state, shared by all copies of a Context, holds
 * the flag, the deadline and the callback queue under one mutex. Deadlines have no timer; they are
 * compared with the clock whenever Done, Err or PollTimeoutMs is called.
 */
#include "base/context.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quelt::base {

struct ContextState {
  std::mutex mu;
  bool cancelled = false;
  std::optional<Context::Clock::time_point> deadline;
  // Starts at 1 because 0 in running means that no callback is being run.
  uint64_t nextId = 1;
  std::deque<std::pair<uint64_t, std::function<void()>>> callbacks;
  // The callback being run by Cancel, so that unregistering it waits until
  // it has returned (its captures may die with the registration).
  uint64_t running = 0;
  std::thread::id runningThread;
  std::condition_variable ran;
  // Keeps the parent alive and our callback registered on it.
  std::shared_ptr<ContextState> parent;
  Context::Registration parentReg;

  void Cancel() {
    std::unique_lock lk(mu);
    if (cancelled) return;
    // Set before the queue is drained, so an OnCancel that comes later runs its function at once
    // instead of queueing it.
    cancelled = true;
    while (!callbacks.empty()) {
      auto [id, fn] = std::move(callbacks.front());
      callbacks.pop_front();
      running = id;
      runningThread = std::this_thread::get_id();
      // Callbacks run unlocked, since they may call back into this context or drop registrations,
      // which takes the same mutex.
      lk.unlock();
      fn();
      lk.lock();
      running = 0;
      ran.notify_all();
    }
  }
};

namespace {

bool StateCancelled(const std::shared_ptr<ContextState>& s) {
  if (!s) return false;
  std::lock_guard lk(s->mu);
  return s->cancelled;
}

}  // namespace

Context::Context() = default;

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  if (parent.state_) {
    s->deadline = parent.Deadline();
    // The child holds its parent strongly; a strong pointer in the parent's callback would close a
    // cycle and neither would be freed.
    std::weak_ptr<ContextState> weak = s;
    s->parentReg = parent.OnCancel([weak] {
      if (auto st = weak.lock()) st->Cancel();
    });
  }
  // The cancel function does not keep the context alive: once the last copy is gone, calling it
  // does nothing.
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel();
          }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(ctx.state_->mu);
    // A child can only shorten the time: with 5 s left on the parent, asking for 10 s keeps 5 s.
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  }
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Cancelled() const {
  // Cancellation propagates down through the callbacks, but a parent whose
  // callback is running right now may not have reached us yet: look up the
  // chain too.
  for (auto s = state_; s; s = s->parent)
    if (StateCancelled(s)) return true;
  return false;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool Context::Done() const {
  if (Cancelled()) return true;
  auto d = Deadline();
  return d && Clock::now() >= *d;
}

std::string Context::Err() const {
  // Cancellation is tested first, so a context both cancelled and overdue reports "context
  // canceled".
  if (Cancelled()) return "context canceled";
  auto d = Deadline();
  if (d && Clock::now() >= *d) return "context deadline exceeded";
  return "";
}

// With 2.7 ms left the cast gives 2 and the result is 3. The cap of 2^30 ms, about twelve days,
// keeps the value within int.
int Context::PollTimeoutMs() const {
  auto d = Deadline();
  if (!d) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left <= 0) return 0;
  // Round up so a wait never ends just before the deadline.
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;  // the background context is never cancelled
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled) {
      r.ctx_ = state_;
      r.id_ = state_->nextId++;
      state_->callbacks.emplace_back(r.id_, std::move(fn));
      return r;
    }
  }
  // Runs after the lock is released, so fn may use this context; the returned handle is empty and
  // has nothing to unregister.
  fn();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : ctx_(std::move(o.ctx_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    this->~Registration();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!ctx_) return;
  {
    std::unique_lock lk(ctx_->mu);
    auto& cbs = ctx_->callbacks;
    bool pending = false;
    for (auto it = cbs.begin(); it != cbs.end(); ++it)
      if (it->first == id_) {
        cbs.erase(it);
        pending = true;
        break;
      }
    // Not in the queue means already run or running now; in the latter case wait until it returns.
    // The cancelling thread must not wait, as it would wait for itself: a parent's callback may
    // drop the last reference to a child, whose parentReg is then destroyed inside that very
    // callback.
    if (!pending && ctx_->runningThread != std::this_thread::get_id())
      ctx_->ran.wait(lk, [&] { return ctx_->running != id_; });
  }
  ctx_.reset();
}

}  // namespace quelt::base
