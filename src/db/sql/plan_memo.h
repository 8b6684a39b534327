// The plans of a session's short texts, kept between runs: a tab runs the
// same few statements again and again, and the same text always plans the
// same way (nothing of a plan depends on the server or its catalogue).
// Safe to use from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/sql/plan.h"

namespace quelt::db::sql {

class PlanMemo {
 public:
  explicit PlanMemo(PlanOptions options = {}) : options_(options) {}

  // PlanText(sql, options): the plan kept for this very text, or a new one
  // (kept when the text is short).
  std::shared_ptr<const Plan> Of(std::string_view sql);

 private:
  const PlanOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Plan>> plans_;
};

}  // namespace quelt::db::sql
