// Idle connections kept between the fingerprint checks and refreshes of a
// snapshot key: a check that finds nothing changed costs one short query,
// so opening a connection for it would cost many times the check itself.
// A connection is kept only while it is healthy and outside a transaction,
// and is closed once it has been idle for the limit (checked by a reaper
// thread and whenever the key's connection is asked for). Connections
// through SSH are never kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/session/conn.h"

namespace quelt::schemasnap {

class ConnCache {
 public:
  explicit ConnCache(std::chrono::milliseconds idleLimit);
  ~ConnCache();  // closes every kept connection
  ConnCache(const ConnCache&) = delete;
  ConnCache& operator=(const ConnCache&) = delete;

  // Runs fn on the key's kept connection, else on a new one from the
  // engine, and keeps the connection afterwards when it is still usable.
  // A kept connection that turns out dead (the server restarted, the
  // connection was killed) is replaced by a new one and fn runs again, so
  // fn must be safe to repeat when it failed on a dead connection.
  base::Status With(const base::Context& ctx, db::Engine& engine, const std::string& key,
                    const config::Connection& c, const db::ConnFn& fn);
  // Closes the key's kept connection, if any.
  void Drop(const std::string& key);

 private:
  struct Kept {
    db::Dialed dialed;
    config::Connection params;  // what it was opened with
    const db::Engine* engine = nullptr;
    std::chrono::steady_clock::time_point since;
  };
  static void Close(Kept& k);
  void Reap();

  const std::chrono::milliseconds limit_;
  std::mutex mu_;  // guards idle_ and stop_
  std::condition_variable wake_;
  std::map<std::string, Kept> idle_;
  bool stop_ = false;
  std::thread reaper_;
};

}  // namespace quelt::schemasnap
