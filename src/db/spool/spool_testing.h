// What tests ask of a result spool and nothing else does.
#pragma once

#include <mutex>
#include <string>

#include "db/spool/spool.h"

namespace quelt::db {

struct SpoolTesting {
  // Where the spill file is (empty in memory mode).
  static std::string SpillPath(const ResultSpool& s) {
    std::lock_guard lk(s.mu_);
    return s.spillPath_;
  }
};

}  // namespace quelt::db
