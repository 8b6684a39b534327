#include "db/sql/plan_memo.h"

namespace quelt::db::sql {
namespace {

// Texts up to this long are kept, this many at most: a few KiB per session.
constexpr size_t kMaxText = 1024;
constexpr size_t kMaxTexts = 16;

}  // namespace

std::shared_ptr<const Plan> PlanMemo::Of(std::string_view sql) {
  if (sql.size() > kMaxText) return std::make_shared<const Plan>(PlanText(sql, options_));
  {
    std::lock_guard lk(mu_);
    if (auto it = plans_.find(std::string(sql)); it != plans_.end()) return it->second;
  }
  // Planned outside the lock: a long parse holds up no other caller.
  auto plan = std::make_shared<const Plan>(PlanText(sql, options_));
  std::lock_guard lk(mu_);
  if (plans_.size() >= kMaxTexts) plans_.clear();
  plans_.emplace(std::string(sql), plan);
  return plan;
}

}  // namespace quelt::db::sql
