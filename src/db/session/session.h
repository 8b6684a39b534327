// One database session: a long-lived PostgreSQL connection of a browser tab
// or of the schema browser, with the result spools of its last run.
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

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/session/copyrows.h"
#include "db/session/edits.h"
#include "db/pg/handles.h"
#include "db/pg/io.h"
#include "db/pg/records.h"
#include "db/spool/spool.h"
#include "db/pg/types.h"
#include "db/exec/readonly/guard_functions.h"
#include "db/sql/plan_memo.h"

namespace quelt::db {

class Engine;

inline const base::Sentinel kErrSessionNotFound{"session not found"};
// The error of an operation that CancelQuery stopped.
inline const base::Sentinel kErrQueryCanceled{"query canceled"};

// How long a cancelled statement may take to end before its connection is
// given up (closed, so that the next operation reconnects).
inline constexpr std::chrono::milliseconds kCancelGrace{5000};

// Receives one server notice.
using NoticeFn = std::function<void(const ServerMessage&)>;

struct StreamResult {
  int64_t rowsAffected = 0;
  int64_t durationMs = 0;
  std::string firstError;  // message of the first `error` record, empty when none
  bool reconnected = false;
  base::Status status;  // fails only when the run could not start or an emit failed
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

  // The one way anything runs on the session's connection. Holds the
  // execution lock throughout; reconnects in place first when the
  // connection is gone (disposing of the spools); marks the session busy and
  // cancellable; runs fn with an operation context that CancelQuery cancels;
  // turns the failure of a cancelled operation into "query canceled"; reads
  // the transaction status; brings a cancelled connection back when its
  // statement ends within kCancelGrace; and closes a connection that fn left
  // unusable (mid-reply, broken, or cancelled past the grace), so that the
  // next operation reconnects. A connection that the server ended while
  // idle is replaced before fn runs (reconnected).
  // A session closed after the caller looked it up fails with
  // kErrSessionNotFound and opens nothing.
  struct UseResult {
    bool reconnected = false;
    base::Status status;
  };
  using OpFn = std::function<base::Status(const base::Context& op, PGconn* conn)>;
  UseResult Use(const base::Context& ctx, const OpFn& fn);

  // Whether the session runs read-only: its connection is marked so, or the
  // engine is read-only. Its runs then go statement by statement in a
  // read-only transaction (stream.cpp) and grid edits are refused.
  bool ReadOnly() const;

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
  // writes), kept for a
  // short text so that running it again parses nothing. Never waits for a
  // running operation.
  std::shared_ptr<const sql::Plan> Plan(std::string_view sql);
  // On a connection marked "confirm writes": plan (from Plan) with the
  // statements whose planned reach writes made writes (confirm_plan.h),
  // judged through Use before anything runs. When the connection cannot be
  // used, every statement that names no write counts as one
  // (confirm_plan.cpp).
  sql::Plan ConfirmPlanned(const base::Context& ctx, std::string_view sql, const sql::Plan& plan);

  // Runs an SQL text as one simple query and reports it as records (stream.cpp).
  // plan: the text's plan as Plan gave it; everything the run decides on
  // the text (the COPY way, the read-only verdicts, which statement a
  // result belongs to, the editability of its rows) comes from it.
  // firstWindow: rows of each result sent inline (0 or less: 500; at most
  // 10000; never more than the spool's row limit).
  // spoolDir, when set, chooses the spill directory of each result that
  // spills (see SpoolDirSource).
  StreamResult StreamQuery(const base::Context& ctx, const std::string& sql, const sql::Plan& plan,
                           const EmitFn& emit, int firstWindow, const SpoolCaps& caps,
                           const SpoolDirSource& spoolDir = {});
  // The same with the text's plan from Plan.
  StreamResult StreamQuery(const base::Context& ctx, const std::string& sql, const EmitFn& emit,
                           int firstWindow, const SpoolCaps& caps,
                           const SpoolDirSource& spoolDir = {});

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

  // The notice sink of the running stream (nullptr: none; notices dropped).
  void SetNoticeFn(NoticeFn fn);

  // Closes the session: cancels the running operation, waits for it, disposes
  // of the spools and closes the connection. Called by whoever removed the
  // session from the engine's map.
  void Close();

 private:
  static void NoticeReceiver(void* arg, const PGresult* r);
  base::Status ReconnectLocked(const base::Context& ctx);

  Engine* const engine_;
  const std::string appName_;
  sql::PlanMemo plans_;  // safe from any thread

  std::mutex execMu_;
  PgConn conn_;
  std::function<void()> release_;
  bool closed_ = false;  // under execMu_
  bool ended_ = false;   // under execMu_: the server sent a FATAL while idle
  uint64_t idleMark_ = 0;  // under execMu_: the mark the last operation left the connection idle under
  TypeNames types_;      // under execMu_: names of the current connection's types
  FunctionCatalog functions_;  // under execMu_: what the connection's catalogue says of functions
  KeyHints keys_;        // under execMu_: the keys of tables the connection's runs found editable
  RelationStatement relation_;  // under execMu_: the editability statement prepared on the connection

  mutable std::mutex ctlMu_;
  std::function<void()> cancel_;
  bool busy_ = false;
  bool cancelRequested_ = false;  // of the running operation
  std::chrono::steady_clock::time_point lastUsed_;
  std::string txStatus_ = "idle";
  uint32_t pid_ = 0;

  std::mutex noticeMu_;
  NoticeFn noticeFn_;

  std::mutex spoolMu_;
  std::map<std::string, std::shared_ptr<ResultSpool>> spools_;

  friend class Engine;
  friend struct SessionTesting;  // session_testing.h
};

}  // namespace quelt::db
