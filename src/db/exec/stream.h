// A tab's run of SQL text on its session (stream.cpp): the executor's road
// with the spool sink, which turns the server's results into records while
// their rows go into the session's result spools.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/pg/records.h"
#include "db/session/session.h"
#include "db/spool/spool.h"
#include "db/sql/plan.h"

namespace quelt::db {

class RunWrap;  // run_wrap.h

struct StreamResult {
  int64_t rowsAffected = 0;
  int64_t durationMs = 0;
  std::string firstError;  // message of the first `error` record, empty when none
  bool reconnected = false;
  base::Status status;  // fails only when the run could not start or an emit failed
};

// Runs an SQL text on the session as one simple query (statement by
// statement in a read-only transaction when the session is read-only) and
// reports it as records.
// plan: the text's plan as Session::Plan gave it; everything the run
// decides on the text (the COPY way, the read-only verdicts, which statement
// a result belongs to, the editability of its rows) comes from it.
// firstWindow: rows of each result sent inline (0 or less: 500; at most
// 10000; never more than the spool's row limit).
// spoolDir, when set, chooses the spill directory of each result that
// spills (see SpoolDirSource).
// beforeWait, when set, runs right before each wait of the run for the
// server (pg/wait_hook.h): a caller that holds records back sends them then.
// wrap, when set, is what the text runs inside (run_wrap.h).
StreamResult StreamQuery(Session& s, const base::Context& ctx, const std::string& sql, const sql::Plan& plan,
                         const EmitFn& emit, int firstWindow, const SpoolCaps& caps,
                         const SpoolDirSource& spoolDir = {}, std::function<void()> beforeWait = {},
                         RunWrap* wrap = nullptr);
// The same with the text's plan from Session::Plan.
StreamResult StreamQuery(Session& s, const base::Context& ctx, const std::string& sql, const EmitFn& emit,
                         int firstWindow, const SpoolCaps& caps, const SpoolDirSource& spoolDir = {});

}  // namespace quelt::db
