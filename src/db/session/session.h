// One database session: a long-lived PostgreSQL connection of a browser tab
// or of the schema browser, with the result spools of its last run. This is
// the session as every layer sees it, libpq unnamed; what runs on its
// connection (Use) is in conn.h, for the layers that speak libpq.
//
// Locks: execMu_ is held for the whole of every operation on the connection
// (stream, schema read, edit, reconnect, close). ctlMu_ guards the running
// state (cancel, busy, last use, transaction status, backend pid) and is
// held only for short reads and writes, so CancelQuery, Touch, TxStatus and
// BackendPID never wait for a running query (order: execMu_, then ctlMu_).
// noticeMu_ guards the notice sink, spoolMu_ the spool map; neither is held
// while a spool's own lock is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/pg/handles.h"
#include "db/pg/records.h"
#include "db/session/edits.h"
#include "db/spool/spool.h"
#include "db/sql/plan_memo.h"

namespace quelt::db {

class Engine;
struct ServerMessage;  // pg/io.h

inline const base::Sentinel kErrSessionNotFound{"session not found"};
// The error of an operation that CancelQuery stopped.
inline const base::Sentinel kErrQueryCanceled{"query canceled"};

// How long a cancelled statement may take to end before its connection is
// given up (closed, so that the next operation reconnects).
inline constexpr std::chrono::milliseconds kCancelGrace{5000};

// What a layer above keeps with a session's connection (the executor's
// caches: exec/caches.h), made there on first use and dropped with the
// connection, so that a new connection starts with none.
class ConnKeep {
 public:
  virtual ~ConnKeep() = default;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Engine* engine, std::string id, std::string owner, std::string applicationName,
          config::Connection conn);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string ID;
  const std::string Owner;
  const config::Connection Conn;  // a copy taken at creation

  // What Use (conn.h) gives: whether it reconnected first, and how the
  // operation ended.
  struct UseResult {
    bool reconnected = false;
    base::Status status;
  };

  // Whether the session runs read-only: its connection is marked so, or the
  // engine is read-only. Its runs then go statement by statement in a
  // read-only transaction (exec/stream.cpp) and grid edits are refused.
  bool ReadOnly() const;
  // The engine the session belongs to (its run observer hears of every run).
  Engine* OwnerEngine() const { return engine_; }

  // Cancels the running operation; false when none runs.
  bool CancelQuery();
  // Whether the running operation has been cancelled (CancelQuery, Close):
  // what it waits on besides the server, such as a client that reads
  // nothing of its stream, should give up.
  bool CancelRequested() const;
  std::string TxStatus() const;  // "idle", "tx" or "failed"
  uint32_t BackendPID() const;
  std::chrono::steady_clock::time_point LastUsed() const;
  bool Busy() const;
  void TouchNow();

  // The plan of a text to run on this session (sql::PlanText, with the
  // read-only rules' verdicts when the session is read-only or confirms
  // writes), kept for a short text so that running it again parses
  // nothing. Never waits for a running operation. What runs a text on the
  // session is the executor's: exec/stream.h (StreamQuery) and
  // exec/confirm.h (ConfirmPlanned).
  std::shared_ptr<const sql::Plan> Plan(std::string_view sql);
  // One grid edit through Use, then the spool patch (edits_session.cpp).
  base::Result<int64_t> Mutate(const base::Context& ctx, const std::string& schema,
                               const std::string& table, const std::string& type,
                               const std::vector<Cell>& set, const std::vector<Cell>& where,
                               const std::string& resultId, std::optional<int64_t> row);
  // Applies a successful edit to the spooled result; a failed patch drops
  // and disposes of the spool (edits_session.cpp).
  void PatchSpool(const std::string& schema, const std::string& table, const std::string& type,
                  const std::vector<Cell>& set, const std::vector<Cell>& where,
                  const std::string& resultId, std::optional<int64_t> row);

  // Spools of the session's last run.
  void RegisterSpool(std::shared_ptr<ResultSpool> s);
  std::shared_ptr<ResultSpool> Spool(const std::string& resultId);
  // Removes the spool from the map and disposes of it.
  void DropSpool(const std::string& resultId);
  void DisposeSpools();
  // A page of a spooled result, kErrResultExpired for an unknown id.
  base::Result<SpoolPage> SpoolRows(const std::string& resultId, int64_t offset, int64_t limit);

  // Closes the session: cancels the running operation, waits for it, disposes
  // of the spools and closes the connection. Called by whoever removed the
  // session from the engine's map.
  void Close();

 private:
  base::Status ReconnectLocked(const base::Context& ctx);

  Engine* const engine_;
  const std::string appName_;
  sql::PlanMemo plans_;  // safe from any thread

  std::mutex execMu_;
  std::unique_ptr<pg::Conn> conn_;  // pg/conn.h
  std::function<void()> release_;
  bool closed_ = false;  // under execMu_
  bool ended_ = false;   // under execMu_: the server sent a FATAL while idle
  std::unique_ptr<ConnKeep> keep_;  // under execMu_: kept with the current connection
  std::function<void()> giveSlot_;  // under execMu_: gives the session's place back (engine.h)

  mutable std::mutex ctlMu_;
  std::function<void()> cancel_;
  bool busy_ = false;
  bool cancelRequested_ = false;  // of the running operation
  std::chrono::steady_clock::time_point lastUsed_;
  std::string txStatus_ = "idle";
  uint32_t pid_ = 0;

  std::mutex noticeMu_;
  std::function<void(const ServerMessage&)> noticeFn_;  // conn.h: SetNoticeFn

  std::mutex spoolMu_;
  std::map<std::string, std::shared_ptr<ResultSpool>> spools_;

  friend class Engine;
  friend struct SessionConn;     // session.cpp: the calls of conn.h
  friend struct SessionTesting;  // session_testing.h
  friend struct StreamTesting;   // exec/stream_testing.h: the executor's caches
};

}  // namespace quelt::db
