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
  // How many full answers the editability rule read from the catalogue.
  static uint64_t FullRelationAnswers(Session& s) {
    std::lock_guard ex(s.execMu_);
    return s.relation_.FullAnswers();
  }
};

}  // namespace quelt::db
