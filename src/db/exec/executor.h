// The one road by which SQL text runs on a connection, whoever asked (a
// tab's stream, a one-shot query, a plan, an agent's tool): the Executor
// decides the transaction the text runs in and, for a read-only run, judges
// and sends it statement by statement; what the server answers goes to a
// result sink (the spool sink of a tab's stream in stream.cpp, the
// collecting sink of a one-shot query in query.cpp). Every reply is read by
// one loop (ReadResults); a text sent whole goes as a simple query, as a
// COPY of its one plain query, or in a pipeline with a query of the
// caller's behind it (ExecOptions).
//
// A read-only run: every statement of the text is judged on its parse tree
// (GuardReadOnly, readonly/sqlguard.h, on the text's plan) before anything
// is sent; inside `begin read only` each statement, cut where the parser
// ended it, is planned and judged on what the plan reaches
// (readonly/plan_check.h) and then goes on its own
// through the extended protocol (which refuses a text of several); after
// each the transaction must still be open and read-only, in UTF8 and with
// standard_conforming_strings on (CheckReadOnly, readonly/transaction_check.h). A statement
// that would end the transaction (COMMIT, ROLLBACK, PREPARE TRANSACTION...)
// is not sent: a commit could otherwise keep what an earlier statement wrote
// after switching the mode off and on again inside a function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"
#include "db/exec/readonly/guard_functions.h"
#include "db/sql/plan.h"

namespace quelt::db {

struct CellRef;  // db/spool/spool.h

// The transaction a text runs in.
enum class TxMode {
  // The whole text in one simple query, its own transaction control as
  // written (a writable session, a writable one-shot query).
  AsSent,
  // Read-only, statement by statement; the run ends with a commit when the
  // transaction wrote nothing, so that its SET commands stay for the next
  // run as in any session, and with a rollback otherwise (a tab's session).
  ReadOnlyKeep,
  // Read-only, statement by statement, always rolled back (a connection of
  // its own: a one-shot query, an agent's tool, a plan). A statement that
  // ended the transaction leaves the connection abandoned (AbandonConn):
  // nothing more runs on it, not even the rollback.
  ReadOnlyRollback,
  // One statement inside `begin` ... `rollback` on a writable connection (a
  // plan that really runs the statement).
  RolledBack,
};

// The index of a text sent whole (ResultSink::Sending).
inline constexpr size_t kWholeText = static_cast<size_t>(-1);

// The data a COPY FROM STDIN is fed (ReplyReader::Rules::copyIn): the import
// hands the loop its script's COPY blocks.
class CopyInSource {
 public:
  virtual ~CopyInSource() = default;
  // The next piece of the data, valid until the next call; empty at its end.
  virtual base::Result<std::string_view> Next() = 0;
};

// What the loop that reads a reply (ReadResults) hands its results to: a
// result's description, its rows and its end, or the reply's error; the
// reader only receives. Every call may fail only when the run must stop at
// once (a record could not be delivered); a statement's own failure is the
// reader's to keep (Failed()).
class ReplyReader {
 public:
  virtual ~ReplyReader() = default;

  // How the loop treats what this sink cannot take.
  struct Rules {
    bool singleRow = true;  // rows one by one (PGRES_SINGLE_TUPLE)
    // COPY TO STDOUT: its data read and dropped (true), or refused with
    // "copy to stdout is not supported here" and the connection abandoned.
    bool drainCopyOut = false;
    // A failed wait abandons the connection (false: its owner brings it back).
    bool abandonOnFailedWait = true;
    // The error COPY FROM STDIN is ended with: at once, or, fed from a
    // source (copyIn), when the source fails.
    const char* copyInRefusal = "copy from stdin is not supported here";
    // COPY FROM STDIN fed from this source, then ended. A failure of the
    // source, or of the sending once the context is done, gives the reply up
    // at once as a failed wait does; another failure of the sending is the
    // reply's error, and the reply is read on.
    CopyInSource* copyIn = nullptr;
    // A COPY FROM STDIN ended with copyInRefusal is also the reply's error,
    // the client's, with this text.
    const char* copyInError = nullptr;
    // COPY BOTH gives the reply up at once with this error, as a failed wait
    // does.
    const char* copyBothError = nullptr;
  };
  virtual Rules ReplyRules() const { return {}; }

  // A result begins: r is its first row (single-row mode) or the whole result.
  virtual base::Status Begin(const PGresult* r) = 0;
  // One row of the open result (a PGRES_SINGLE_TUPLE).
  virtual base::Status Row(const PGresult* r) = 0;
  // One row of an open result read as COPY data, its n cells decoded from
  // the COPY line (they live until the next call). After the rows that one
  // read of the connection brought, CopyRowsRead: a wait may follow.
  virtual base::Status CopyRow(const CellRef* cells, size_t n) {
    (void)cells;
    (void)n;
    return {};
  }
  virtual void CopyRowsRead() {}
  // The open result ends (PGRES_TUPLES_OK or PGRES_COMMAND_OK; a result
  // read as COPY data ends with the COPY's own command result).
  virtual base::Status End(const PGresult* r) = 0;
  // The reply's error: the server's (r) or the client's (e: a failed send,
  // wait or read). With a result open it ends that result; otherwise it is
  // told once the reply is over, and only when nothing failed before.
  virtual base::Status Error(const PGresult* r, const base::Error* e) = 0;
  // Around each result of the reply, and while libpq waits for more of it.
  virtual void BeforeResult() {}
  virtual void AfterResult() {}
  virtual void Waiting() {}
  // The reply is over (its error, if any, told).
  virtual base::Status ReplyEnded() { return {}; }
  // Whether a statement of the run has failed; the run then goes no further.
  virtual bool Failed() const = 0;
};

// Where a run's statements go and what becomes of their failures: the
// reader of each statement's reply, and the observer of the statements the
// executor sends, refuses or plans.
class ResultSink : public ReplyReader {
 public:
  // The text sent next: statement `index` (from 0, text as the parser cut it)
  // through the extended protocol, or kWholeText for a text sent whole.
  virtual void Sending(size_t index, const std::string& text) {
    (void)index;
    (void)text;
  }
  // A text read through COPY (ExecOptions::copy): plan, once its statement
  // was described and the COPY is about to go (the server's positions are
  // then in plan's COPY statement), and null once the COPY's reply is over.
  virtual void Copying(const sql::CopyPlan* plan) { (void)plan; }
  // Statement `number` (from 1) was refused or could not go on; `code`:
  // the SQLSTATE the refusal reports, if any.
  virtual base::Status Refuse(const base::Error& e, size_t number, std::string_view code = {}) = 0;
  // The server's error planning statement `number`, positioned in the
  // statement's text (0: no position there).
  virtual base::Status PlanFailed(const PGresult* r, int64_t position, size_t number) = 0;
  // The server writes the plans of statement `number` on to its log
  // (kPlanLoggedWarning), told once per connection.
  virtual void PlanLogged(size_t number) { (void)number; }
};

// The base of a sink that takes no rows: a result's description and its
// rows are dropped.
class DiscardingSink : public ResultSink {
 public:
  base::Status Begin(const PGresult*) override { return {}; }
  base::Status Row(const PGresult*) override { return {}; }
};

// How a reply read by ReadResults ended when no result was open: a server
// error before the failing statement's result began, or a client failure.
struct ReplyTail {
  PgResult error;
  std::optional<base::Error> client;
  bool ended = false;  // the reply was read to its end
};

// The loop: reads the results of what was sent on c (to the null result
// that ends a statement's reply) into sink. Fails only when a sink call
// failed. copyOf, when given, describes the query that a COPY TO STDOUT of
// the reply reads: the COPY's data are that result's rows (CopyRow).
base::Status ReadResults(const base::Context& ctx, pg::Conn& c, ReplyReader& sink, ReplyTail& tail,
                         const PGresult* copyOf = nullptr);
// After ReadResults (and whatever the sender read behind the reply): tells
// the sink the tail's error, if nothing failed before, and that the reply
// is over.
base::Status FinishReply(ReplyReader& sink, ReplyTail& tail);
// Sends text, a simple query (index kWholeText) or statement `index` of a
// run through the extended protocol, and reads its reply into sink.
base::Status SendAndRead(const base::Context& ctx, pg::Conn& c, ResultSink& sink, const std::string& text,
                         size_t index);

// Called for each result libpq hands back for statement `index` (0-based;
// the results of a text sent whole come in statement order under
// kWholeText): with singleRow, one PGRES_SINGLE_TUPLE per row and then the
// final PGRES_TUPLES_OK; otherwise the whole result. An error ends the run.
using StatementResultFn = std::function<base::Status(size_t index, const PGresult* r)>;

// The sink of a caller that takes the server's results as libpq gives them
// (the collecting sink of a one-shot query, a plan's results). The run's
// first failure, the server's or a refusal, is its outcome.
class ReplySink : public ResultSink {
 public:
  ReplySink(const base::Context&, pg::Conn& c, StatementResultFn onResult, bool singleRow)
      : c_(c), onResult_(std::move(onResult)), singleRow_(singleRow) {}

  Rules ReplyRules() const override {
    Rules r;
    r.singleRow = singleRow_;
    return r;
  }
  void Sending(size_t index, const std::string&) override { index_ = index; }
  base::Status Begin(const PGresult*) override { return {}; }
  base::Status Row(const PGresult* r) override { return Take(r); }
  base::Status End(const PGresult* r) override { return Take(r); }
  base::Status Error(const PGresult* r, const base::Error* e) override;
  base::Status Refuse(const base::Error& e, size_t, std::string_view) override {
    Keep(e);
    return {};
  }
  base::Status PlanFailed(const PGresult* r, int64_t, size_t) override;
  bool Failed() const override { return error_.has_value(); }
  void PlanLogged(size_t) override { planLogged_ = true; }
  bool PlanWasLogged() const { return planLogged_; }

  // The run's first failure, or success.
  base::Status Outcome() const {
    if (error_) return base::Fail(*error_);
    return {};
  }

 private:
  void Keep(const base::Error& e) {
    if (!error_) error_ = e;
  }
  // Hands r to the caller, unless the reply failed already; a failure of
  // the caller's is the run's and leaves the reply to be abandoned.
  base::Status Take(const PGresult* r);

  pg::Conn& c_;
  const StatementResultFn onResult_;
  const bool singleRow_;
  size_t index_ = kWholeText;
  std::optional<base::Error> error_;
  bool planLogged_ = false;
};

// A query of the caller's that goes along with a text sent whole, in one
// pipeline (ExecOptions::behind): the text behind a sync of its own, so
// that it runs in an implicit transaction of its own as the simple query
// would run it, then this query behind another, so that it runs once the
// text's transaction has ended, whatever became of it. Its reply is read
// after the text's reply and sync; its notices are nobody's.
class QueryBehind {
 public:
  virtual ~QueryBehind() = default;
  // Queues the query on c; false when nothing was queued.
  virtual bool Send(pg::Conn& c) = 0;
  // Reads its reply and sync; false when the reply had another shape.
  virtual bool Read(const base::Context& ctx, pg::Conn& c) = 0;
};

struct ExecOptions {
  // The text must be one statement (EXPLAIN's); a read-only run of more is
  // refused with "read-only: one statement expected".
  bool oneStatement = false;
  // When given, receives the statements of a read-only run as cut and sent.
  std::vector<std::string>* texts = nullptr;
  // The text's plan (sql::PlanText), when the caller made it already; a
  // read-only run needs one with the read-only rules' verdicts
  // (Plan::judgedReadOnly) and plans the text itself otherwise.
  const sql::Plan* plan = nullptr;

  // How a text sent whole (TxMode::AsSent) goes, when not as one simple
  // query. copy: its one plain query read as COPY (query) TO STDOUT, its
  // columns from a describe made first (a statement that describes with no
  // columns goes the ordinary way); only on a UTF8 connection, whose COPY
  // text is decoded byte by byte. behind: sent with it in a pipeline, when
  // the connection is outside a transaction and the text holds no `$` (no
  // parameter the extended protocol would take).
  const sql::CopyPlan* copy = nullptr;
  QueryBehind* behind = nullptr;
};

class Executor {
 public:
  // functions keeps the catalogue's answers for c across runs (a
  // session's); without one each run asks afresh.
  Executor(const base::Context& ctx, pg::Conn& c, FunctionCatalog* functions = nullptr)
      : ctx_(ctx), c_(c), functions_(functions ? *functions : local_) {}
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs sql in the mode's transaction into sink. Fails when a sink call
  // failed (the run stopped where it was), and when the run left the
  // connection's client_encoding other than UTF8 (told to the sink too):
  // its values may not have been read exactly, so nothing of it may be
  // edited. Everything else the sink was told. The connection speaks UTF8
  // whatever the text says: a statement that sets client_encoding (or SET
  // NAMES, or set_config of it) to another encoding is refused before
  // anything is sent, and a change made otherwise is undone after the run.
  base::Status Run(const std::string& sql, TxMode mode, ResultSink& sink, const ExecOptions& o = {});

 private:
  // The number (from 1) and the refusal of the first statement of sql (or
  // of plan, its plan) that sets client_encoding to another encoding.
  static std::optional<std::pair<size_t, base::Error>> ClientEncodingRefusal(const std::string& sql,
                                                                             const sql::Plan* plan);
  // After a run whose outcome is st: when client_encoding is no longer
  // UTF8, sets it back, tells sink (statement `number`) and fails.
  base::Status KeepUtf8(base::Status st, ResultSink& sink, size_t number);
  base::Status RunReadOnly(const std::string& sql, TxMode mode, ResultSink& sink, const ExecOptions& o);
  base::Status RunRolledBack(const std::string& sql, ResultSink& sink);
  base::Status RunWhole(const std::string& sql, ResultSink& sink, const ExecOptions& o);
  // Ends a read-only run's transaction: under ReadOnlyKeep a commit when ok
  // and the transaction wrote nothing, otherwise a rollback. It runs even
  // when the run was cancelled (a context of its own, with a time limit); a
  // failure abandons the connection, so that nothing ever runs after a
  // transaction that did not end.
  void EndReadOnly(TxMode mode, bool ok);
  // The check after the last statement (done) and the transaction's end,
  // in as few round trips as they allow (mode ReadOnlyRollback: one); a
  // failed check is refused through sink.
  base::Status FinishReadOnly(TxMode mode, size_t done, ResultSink& sink);

  const base::Context& ctx_;
  pg::Conn& c_;
  FunctionCatalog local_;
  FunctionCatalog& functions_;
};

}  // namespace quelt::db
