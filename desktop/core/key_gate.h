// Keys typed into the main window before its page can take them: held, in
// order, and handed on together once the page is ready, so that none falls
// into the blank or splash page, into a page being replaced, or into a page
// whose editor is still loading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace quelt::desktop {

template <class Key>
class KeyGate {
 public:
  // At most this many keys wait; later ones are dropped (a page that never
  // becomes ready must not make the shell grow without bound).
  static constexpr size_t kMaxHeld = 16384;

  // A load of the main frame began: keys wait for the page it brings.
  void LoadStarted() {
    ++generation_;
    state_ = State::Loading;
  }

  // That load finished. For a server page the page is then asked whether
  // it takes keys (the answer comes to PageReady with the number returned
  // here); the shell's own pages never take them. Returns 0 when nothing is
  // to be asked.
  uint64_t LoadFinished(bool serverPage) {
    if (state_ != State::Loading || !serverPage) return 0;
    state_ = State::Asking;
    return generation_;
  }

  // The page of load `generation` takes keys now. Returns the keys held
  // meanwhile, oldest first, to be handed on before any later one; an
  // answer about an earlier page changes nothing.
  std::vector<Key> PageReady(uint64_t generation) {
    if (generation != generation_ || state_ != State::Asking) return {};
    state_ = State::Open;
    std::vector<Key> out(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
    held_.clear();
    return out;
  }

  // A key typed now: true when it goes to the page at once; false when the
  // gate took it (held, or dropped beyond kMaxHeld).
  bool Offer(Key k) {
    if (state_ == State::Open) return true;
    if (held_.size() < kMaxHeld) held_.push_back(std::move(k));
    return false;
  }

  bool Open() const { return state_ == State::Open; }
  size_t Held() const { return held_.size(); }

 private:
  enum class State { Loading, Asking, Open };
  State state_ = State::Loading;  // from the window's creation
  uint64_t generation_ = 1;
  std::deque<Key> held_;
};

}  // namespace quelt::desktop
