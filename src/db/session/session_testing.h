// What tests ask of a session and nothing else does.
#pragma once

#include <cstdint>
#include <mutex>

#include "db/session/session.h"

namespace quelt::db {

struct SessionTesting {
  // Whether the session holds an open connection.
  static bool HasConn(Session& s) {
    std::lock_guard ex(s.execMu_);
    return s.conn_ != nullptr;
  }
};

}  // namespace quelt::db
