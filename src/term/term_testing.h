// What tests do to a terminal and nothing else does: a terminal without a
// shell or reader, whose output and exit the test supplies (attaching and
// streaming), and a back-dated last interaction (the reaper).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "term/term.h"

namespace quelt::term {

struct TermTesting {
  static std::shared_ptr<Term> NewDetached(std::string id) {
    return std::shared_ptr<Term>(new Term(std::move(id), "test", nullptr, nullptr));
  }
  static void Feed(Term& t, std::string_view chunk) {
    std::lock_guard lk(t.mu_);
    t.AppendOutput(chunk);
  }
  static void Finish(Term& t, int exitCode) {
    std::lock_guard lk(t.mu_);
    t.exited_ = true;
    t.exitCode_ = exitCode;
    t.readerDone_ = true;
    t.Wake();
  }
  static void SetLastActive(Term& t, Clock::time_point at) {
    std::lock_guard lk(t.mu_);
    t.lastActive_ = at;
  }
};

}  // namespace quelt::term
