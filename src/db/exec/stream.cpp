// A tab's run (Session::StreamQuery): the executor (executor.h) decides
// the transaction, sends the text and reads its reply in its loop; the
// spool sink turns the results it is handed into records while their rows
// go into a result spool, only a first window of rows travelling in the
// stream itself. A writable session's text goes whole: as one simple query
// in single-row mode, or, when it is one plain query reading from tables,
// as COPY (query) TO STDOUT with its columns from a describe (the same
// records, without a libpq result per row); when the last run of the same
// text had one table's result, that query goes in a pipeline with the
// catalogue query of the table's editability (RelationAhead). A statement
// of a read-only run goes alone through the extended protocol. The records
// of a result whose column types have no name yet are held until the names
// are looked up on the connection after the reply; the editability of the
// results is asked last.
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "base/timefmt.h"
#include "db/session/copyrows.h"
#include "db/session/edits.h"
#include "db/exec/caches.h"
#include "db/exec/stream.h"
#include "db/session/conn.h"
#include "db/exec/readonly/plan_check.h"
#include "db/exec/executor.h"
#include "db/exec/run_wrap.h"
#include "db/pg/io.h"
#include "db/session/session.h"
#include "db/sql/plan.h"
#include "db/spool/spool.h"
#include "db/pg/sqltext.h"
#include "db/pg/types.h"
#include "db/pg/wait_hook.h"

namespace quelt::db {

// Tests switch it off to compare with the run that asks afterwards.
std::atomic<bool> streamPipelining{true};

namespace {

constexpr int kBatchRows = 100;
constexpr int kMaxNotices = 1000;
constexpr int64_t kProgressEveryMs = 250;
constexpr int64_t kMaxHeldRows = 20000;
constexpr size_t kMaxHeldRecords = 5000;
constexpr int64_t kTrimAfterRows = 10000;

// A cheap monotonic millisecond clock for the per-row progress check.
int64_t CoarseMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t SinceMs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

Row RowOf(const CellRef* cells, size_t n) {
  Row row;
  row.reserve(n);
  for (size_t i = 0; i < n; i++) {
    if (!cells[i].data)
      row.emplace_back(std::nullopt);
    else
      row.emplace_back(std::string(cells[i].data, cells[i].size));
  }
  return row;
}

// The cells of row 0 of a single-row result, each asked of libpq once.
void CellsOf(const PGresult* r, std::vector<CellRef>& cells) {
  size_t n = static_cast<size_t>(PQnfields(r));
  cells.resize(n);
  for (size_t i = 0; i < n; i++) {
    int c = static_cast<int>(i);
    int len = PQgetlength(r, 0, c);
    cells[i].data = len == 0 && PQgetisnull(r, 0, c) ? nullptr : PQgetvalue(r, 0, c);
    cells[i].size = static_cast<size_t>(len);
  }
}

struct Candidate {
  std::shared_ptr<ResultSpool> spool;
  std::vector<FieldDesc> fields;
  int64_t number;     // the result's number in the run (1-based)
  std::string sql;    // its statement's text, when the run went statement by statement
  size_t index;       // then its statement's index in the plan
};

// The records of a run on their way out. While a result's column types wait
// for their names, records are held in order until the reply has ended and
// the names were looked up on the connection; progress records are dropped
// meanwhile (the end record carries the count). Held rows are at most a few
// first windows: past that the records go out as they come for the rest of
// the run, their unnamed types "unknown".
class RecordsOut {
 public:
  RecordsOut(const EmitFn& emit, TypeNames& types) : emit_(emit), types_(types) {}

  // The name of a column's type, or "unknown" (named false) when it is yet
  // to be looked up.
  std::string TypeName(Oid t, bool& named) {
    auto k = types_.Known(t);
    if (k) return std::string(*k);
    named = false;
    missing_.push_back(t);
    return "unknown";
  }
  // A result's start record goes next, its columns of these types (named:
  // each has its name).
  void Starting(std::vector<Oid> oids, bool named) {
    if (!named && !gaveUp_) deferring_ = true;
    if (deferring_) pendingStarts_.emplace_back(pending_.size(), std::move(oids));
  }
  base::Status Out(Event&& e);
  // After the reply: names the held results' types and sends what was held.
  base::Status Finish(const base::Context& op, pg::Conn& c);

 private:
  base::Status FlushPending();

  const EmitFn& emit_;
  TypeNames& types_;
  bool deferring_ = false;
  bool gaveUp_ = false;  // held too much once: the rest of the run is not held
  std::vector<Event> pending_;
  int64_t pendingRows_ = 0;
  // Where the held start records are, with the column types to name.
  std::vector<std::pair<size_t, std::vector<Oid>>> pendingStarts_;
  std::vector<Oid> missing_;
};

base::Status RecordsOut::Out(Event&& e) {
  if (!deferring_) return emit_(e);
  if (std::holds_alternative<ProgressEvent>(e)) return {};
  if (auto* rows = std::get_if<RowsEvent>(&e)) pendingRows_ += static_cast<int64_t>(rows->rows.size());
  pending_.push_back(std::move(e));
  if (pendingRows_ > kMaxHeldRows || pending_.size() > kMaxHeldRecords) {
    gaveUp_ = true;
    return FlushPending();
  }
  return {};
}

base::Status RecordsOut::FlushPending() {
  deferring_ = false;
  std::vector<Event> held;
  held.swap(pending_);
  pendingStarts_.clear();
  pendingRows_ = 0;
  for (auto& e : held)
    if (auto st = emit_(e); !st) return st;
  return {};
}

base::Status RecordsOut::Finish(const base::Context& op, pg::Conn& c) {
  if (missing_.empty()) return {};
  // A lookup that fails (an aborted transaction) leaves the names unknown.
  if (!op.Done() && !ConnUnusable(c)) (void)types_.Resolve(op, c, missing_);
  missing_.clear();
  if (!deferring_) return {};
  for (auto& [at, oids] : pendingStarts_) {
    auto& start = std::get<StartEvent>(pending_[at]);
    if (!start.columns) continue;
    for (size_t i = 0; i < oids.size() && i < start.columns->size(); i++)
      (*start.columns)[i].type = types_.Name(oids[i]);
  }
  return FlushPending();
}

// The spool sink of one run of StreamQuery on the session's connection:
// it turns the server's results into records and their rows into spools.
class SpoolSink : public ResultSink {
 public:
  SpoolSink(Session& s, const base::Context& op, pg::Conn& c, const EmitFn& emit, int window,
            const SpoolCaps& caps, const SpoolDirSource& spoolDir, TypeNames& types)
      : s_(s),
        op_(op),
        c_(c),
        emit_(emit),
        window_(window),
        caps_(caps),
        spoolDir_(spoolDir),
        out_(emit, types) {}

  // What the run gave, once it is over: the results that may be editable,
  // how many results there were, the rows they affected, the first error.
  const std::vector<Candidate>& Candidates() const { return candidates_; }
  int64_t Results() const { return counter_; }
  int64_t RowsAffected() const { return rowsAffected_; }
  const std::string& FirstError() const { return firstError_; }

  // The sink (executor.h): single-row mode, COPY TO STDOUT's data dropped,
  // a failed wait left to the session to recover from.
  Rules ReplyRules() const override {
    Rules r;
    r.drainCopyOut = true;
    r.abandonOnFailedWait = false;
    r.copyInRefusal = "COPY FROM STDIN is not supported in the query editor";
    return r;
  }
  void Sending(size_t index, const std::string& text) override {
    sentAt_ = std::chrono::steady_clock::now();
    const bool whole = index == kWholeText;
    currentSql_ = whole ? std::string() : text;
    if (!whole) currentIndex_ = index;
  }
  void Copying(const CopyPlan* plan) override { copyPlan_ = plan; }
  base::Status Begin(const PGresult* r) override;
  base::Status Row(const PGresult* r) override {
    ReleaseHeld(true);  // the result began: every held notice belongs to it
    CellsOf(r, cells_);
    return AddRow(cells_.data(), cells_.size());
  }
  // Rows read as COPY data reach readers with the next publication: before
  // each wait and record.
  base::Status CopyRow(const CellRef* cells, size_t n) override {
    ReleaseHeld(true);  // notices libpq read before this row
    return AddRow(cells, n, /*held=*/true);
  }
  void CopyRowsRead() override {
    if (spool_) spool_->Flush();
  }
  base::Status End(const PGresult* r) override {
    if (!copyPlan_) return EndResult(r);
    // The COPY's own tag counts the rows of the query it read.
    const std::string tag = std::string("SELECT ") + PQcmdTuples(const_cast<PGresult*>(r));
    return EndResult(r, &tag);
  }
  base::Status Error(const PGresult* r, const base::Error* e) override {
    if (!inResult_) return Fail(r, e, counter_ + 1);
    if (auto st = FlushBatch(); !st) return st;
    if (spool_) spool_->Finish(true);
    inResult_ = false;
    return Fail(r, e, counter_);
  }
  // Held notices that surely precede a result go before it; the end of a
  // result or an error: the others follow it.
  void BeforeResult() override { ReleaseHeld(false); }
  void AfterResult() override { ReleaseHeld(true); }
  void Waiting() override { ReleaseHeld(true, true); }
  // Type names, on the same connection, once the reply is over.
  base::Status ReplyEnded() override { return out_.Finish(op_, c_); }
  base::Status Refuse(const base::Error& e, size_t number, std::string_view code) override {
    return Fail(nullptr, &e, static_cast<int64_t>(number), code);
  }
  base::Status PlanFailed(const PGresult* r, int64_t position, size_t number) override {
    position_ = position;
    auto st = Fail(r, nullptr, static_cast<int64_t>(number));
    position_.reset();
    return st;
  }
  bool Failed() const override { return errorSent_; }
  void PlanLogged(size_t) override {
    ServerMessage m;
    m.severity = "WARNING";
    m.code = "01000";
    m.message = std::string(kPlanLoggedWarning);
    EmitNotice(m, /*nextResult=*/true);
  }

  // The notice sink, called on this thread while libpq parses the reply.
  // libpq parses ahead: notices that the server sent after a result's last
  // message may be delivered before we have collected that result. A notice
  // delivered while libpq is busy with no result under construction surely
  // precedes the next result; any other one is held until the next result
  // has been handled (see place()).
  void Notice(const ServerMessage& m) {
    // True only while libpq waits with no result pending or under
    // construction. (The query runs in single-row mode already, so the call
    // changes nothing.)
    bool before = PQsetSingleRowMode(c_) == 1;
    held_.push_back(Held{m, before});
  }

 private:
  // A row of n cells; `held`: readers may see it only with the next
  // publication.
  base::Status AddRow(const CellRef* cells, size_t n, bool held = false);
  base::Status FlushBatch();
  base::Status EndResult(const PGresult* r, const std::string* tag = nullptr);
  // code: the SQLSTATE a client-side error reports, if any.
  base::Status Fail(const PGresult* r, const base::Error* clientErr, int64_t statement,
                    std::string_view code = {});
  // Every record goes out through here.
  base::Status Out(Event&& e) { return out_.Out(std::move(e)); }
  void ResetNotices() {
    noticesSent_ = 0;
    noticesDropped_ = 0;
  }
  void EmitNotice(const ServerMessage& m, bool nextResult = false);
  // Emits the held notices that precede the next result (all of them when
  // `all`). `waiting`: libpq is waiting for more of the reply, so a notice
  // that it parsed with a result under construction while no result is open
  // here came after the next result's description: that result has begun.
  void ReleaseHeld(bool all, bool waiting = false);

  struct Held {
    ServerMessage m;
    bool before;
  };
  std::vector<Held> held_;

  Session& s_;
  const base::Context& op_;
  pg::Conn& c_;
  const EmitFn& emit_;
  const int window_;
  const SpoolCaps& caps_;
  const SpoolDirSource& spoolDir_;
  RecordsOut out_;
  // The position a server error reports in place of its own (an error of
  // the statement's plan, found in the text planned).
  std::optional<int64_t> position_;

  int64_t counter_ = 0;
  int noticesSent_ = 0;
  int64_t noticesDropped_ = 0;
  int64_t rowsAffected_ = 0;
  std::string firstError_;
  bool errorSent_ = false;
  std::vector<Candidate> candidates_;
  std::string currentSql_;  // the statement running, in a run statement by statement
  size_t currentIndex_ = 0;  // and its index in the plan

  // A statement's time counts from when it was sent; in a text sent whole,
  // the next statement's from when the one before it ended.
  std::chrono::steady_clock::time_point sentAt_ = std::chrono::steady_clock::now();

  // The current result.
  bool inResult_ = false;
  std::shared_ptr<ResultSpool> spool_;
  std::string resultId_;
  std::vector<FieldDesc> fields_;
  int windowLeft_ = 0;
  int64_t sent_ = 0;
  std::vector<db::Row> batch_;
  int64_t progressAt_ = 0;
  std::vector<CellRef> cells_;          // the row being added
  const CopyPlan* copyPlan_ = nullptr;  // while a COPY's reply is read
};

void SpoolSink::EmitNotice(const ServerMessage& m, bool nextResult) {
  if (noticesSent_ >= kMaxNotices) {
    noticesDropped_++;
    return;
  }
  noticesSent_++;
  NoticeEvent e;
  e.statement = nextResult ? counter_ + 1 : counter_ > 0 ? counter_ : 1;
  e.severity = m.severity;
  e.code = m.code;
  e.message = m.message;
  e.detail = m.detail;
  e.hint = m.hint;
  e.where = m.where;
  e.at = base::NowMillis();
  (void)Out(std::move(e));  // a failed notice emit is ignored; the next record fails the run
}

void SpoolSink::ReleaseHeld(bool all, bool waiting) {
  if (held_.empty()) return;
  std::vector<Held> keep;
  for (auto& h : held_) {
    if (all || h.before)
      EmitNotice(h.m, waiting && !inResult_ && !h.before);
    else
      keep.push_back(std::move(h));
  }
  held_.swap(keep);
}

base::Status SpoolSink::Begin(const PGresult* r) {
  counter_++;
  inResult_ = true;
  int n = PQnfields(r);
  StartEvent e;
  e.statement = counter_;
  spool_.reset();
  resultId_.clear();
  fields_.clear();
  if (n > 0) {
    std::vector<Column> cols;
    std::vector<Oid> oids;
    cols.reserve(static_cast<size_t>(n));
    oids.reserve(static_cast<size_t>(n));
    bool named = true;
    for (int i = 0; i < n; i++) {
      Oid t = PQftype(r, i);
      cols.push_back(Column{PQfname(r, i), out_.TypeName(t, named), false});
      oids.push_back(t);
    }
    out_.Starting(std::move(oids), named);
    fields_ = FieldDescsOf(r);
    resultId_ = NewID();
    spool_ = std::make_shared<ResultSpool>(resultId_, cols, caps_, spoolDir_);
    s_.RegisterSpool(spool_);
    e.resultId = resultId_;
    e.columns = std::move(cols);
  }
  windowLeft_ = window_;
  sent_ = 0;
  batch_.clear();
  progressAt_ = CoarseMs();
  return Out(std::move(e));
}

base::Status SpoolSink::FlushBatch() {
  if (batch_.empty()) return {};
  if (spool_) spool_->Flush();  // the rows sent are in the spool for pages
  RowsEvent e;
  e.resultId = resultId_;
  e.offset = sent_;
  sent_ += static_cast<int64_t>(batch_.size());
  e.rows.swap(batch_);
  batch_.clear();
  batch_.reserve(kBatchRows);
  return Out(std::move(e));
}

base::Status SpoolSink::AddRow(const CellRef* cells, size_t n, bool held) {
  // A result without columns has no spool and sends no rows; its command
  // tag gives the count.
  if (!spool_) return {};
  if (held)
    spool_->AppendHeldRefs(cells, n);
  else
    spool_->AppendRefs(cells, n);
  if (windowLeft_ > 0) {
    batch_.push_back(RowOf(cells, n));
    if (static_cast<int>(batch_.size()) == kBatchRows || windowLeft_ == 1)
      if (auto st = FlushBatch(); !st) return st;
    windowLeft_--;
  }
  int64_t now = CoarseMs();
  if (now - progressAt_ >= kProgressEveryMs) {
    progressAt_ = now;
    ProgressEvent p;
    p.resultId = resultId_;
    spool_->Flush();
    p.rowCount = spool_->Rows();
    if (auto st = Out(std::move(p)); !st) return st;
  }
  return {};
}

base::Status SpoolSink::EndResult(const PGresult* r, const std::string* tag) {
  if (auto st = FlushBatch(); !st) return st;
  EndEvent e;
  e.statement = counter_;
  e.commandTag = tag ? *tag : PQcmdStatus(const_cast<PGresult*>(r));
  if (spool_) {
    spool_->Finish(false);
    e.resultId = resultId_;
    e.rowCount = spool_->Rows();
    e.totalRows = spool_->TotalRows();
    e.rowsAffected = e.totalRows;
    e.truncated = spool_->Truncated();
    if (auto err = spool_->StoreError())
      e.storageWarning = "result no longer fits the spool: " + err->Message();
    // The fields are the result's last use of them (the next result's
    // Begin makes its own).
    if (IsEditCandidate(fields_))
      candidates_.push_back(Candidate{spool_, std::move(fields_), counter_, currentSql_, currentIndex_});
  } else {
    e.rowsAffected = TagCount(e.commandTag);
  }
  e.durationMs = SinceMs(sentAt_);
  sentAt_ = std::chrono::steady_clock::now();
  e.droppedNotices = noticesDropped_;
  e.at = base::NowMillis();
  rowsAffected_ += e.rowsAffected;
  inResult_ = false;
  ResetNotices();
  return Out(std::move(e));
}

base::Status SpoolSink::Fail(const PGresult* r, const base::Error* clientErr, int64_t statement,
                       std::string_view code) {
  ErrorEvent e;
  e.statement = statement;
  if (r) {
    ServerMessage m = ReadServerMessage(r);
    e.code = m.code;
    e.position = position_ ? *position_ : copyPlan_ ? UserPosition(*copyPlan_, m.position) : m.position;
    e.detail = m.detail;
    e.hint = m.hint;
    e.where = m.where;
    e.message = ResultError(c_, r).Message();
  } else if (clientErr) {
    e.message = clientErr->Message();
    e.code = std::string(code);
  } else {
    e.message = ConnErrorText(c_);
  }
  if (op_.Cancelled()) e.message = kErrQueryCanceled.text;
  e.at = base::NowMillis();
  if (firstError_.empty()) firstError_ = e.message;
  errorSent_ = true;
  ResetNotices();
  return Out(std::move(e));
}

// The catalogue query of the table a text's one result is expected to come
// from, sent behind the text (the last run of the same text had that
// table's result), and its reply.
class RelationAhead : public QueryBehind {
 public:
  explicit RelationAhead(RelationStatement& relation) : relation_(relation) {}

  // Whether sql goes with the query: only a text that is one plain SELECT
  // of one table, which the extended protocol runs as the simple one does,
  // and only while the catalogue statement is prepared and surely ours.
  bool For(const std::string& sql, const sql::Plan& plan) {
    if (!streamPipelining.load(std::memory_order_relaxed)) return false;
    table_ = relation_.LastTable(sql);
    return table_ != 0 && relation_.Ready() && plan.statements.size() == 1 &&
           plan.statements[0].readsTableOnce;
  }
  bool Send(pg::Conn& c) override {
    rows.table = table_;
    return relation_.SendFor(c, table_);
  }
  bool Read(const base::Context& ctx, pg::Conn& c) override { return ReadRelationRows(ctx, c, rows); }

  RelationRows rows;

 private:
  RelationStatement& relation_;
  Oid table_ = 0;
};

// The editability of a run's results, on the same connection once the
// reply is over; sql is the run's text, whose plan finds the statement of
// a result that came from a text sent whole.
base::Status ResolveEditable(Session& s, const base::Context& op, pg::Conn& c, const std::string& sql,
                             const sql::Plan& plan, const SpoolSink& run, ExecCaches& kept,
                             RelationRows& ahead, const EmitFn& emit) {
  // Notices of these catalogue reads are not the user's.
  SetNoticeFn(s, nullptr);
  const std::vector<Candidate>& candidates = run.Candidates();
  // Where the text's one result came from: the next run of the same text
  // sends the catalogue query for that table along with it.
  const bool alone = run.Results() == 1 && !run.Failed() && candidates.size() == 1;
  kept.relation.NoteTable(sql, alone ? EditTableOf(candidates[0].fields) : 0);
  if (candidates.empty() || op.Done() || ConnUnusable(c)) return {};
  // A text sent whole gives one result per statement, in order: a result
  // finds its statement in the plan only when the plan agrees with the
  // count of results (and, after an error, has the failed one beyond them).
  const std::vector<sql::Statement>& planned = plan.statements;
  const size_t results = static_cast<size_t>(run.Results());
  const bool inOrder = run.Failed() ? planned.size() > results : planned.size() == results;
  for (const auto& cand : candidates) {
    std::string_view text = cand.sql;
    const sql::Statement* st = nullptr;
    if (!text.empty()) {
      if (cand.index < planned.size()) st = &planned[cand.index];
    } else if (inOrder && cand.number >= 1 && static_cast<size_t>(cand.number) <= planned.size()) {
      st = &planned[static_cast<size_t>(cand.number - 1)];
      text = st->Trimmed(sql);
    }
    // A result with rows that nothing of the run followed: its table is
    // as the statement read it, so a plain query of it needs no plan.
    const bool settled = cand.number == run.Results() && cand.spool->TotalRows() > 0;
    auto info = ResolveEditableInfo(op, c, cand.fields, text, settled, &kept.relation,
                                    st ? std::optional<bool>(st->readsTableOnce) : std::nullopt,
                                    alone ? &ahead : nullptr);
    if (!info) continue;
    if (st) {
      if (st->table) kept.keys.Learn(*st->table, info->pk);
    } else {
      kept.keys.Learn(text, info->pk);
    }
    cand.spool->SetEditable(info->schema, info->table, info->pk, info->editable);
    EditableEvent e;
    e.resultId = cand.spool->ID;
    e.schema = info->schema;
    e.table = info->table;
    e.pk = info->pk;
    e.editable = info->editable;
    if (auto st = emit(e); !st) return st;
  }
  return {};
}

// The run of the text (the plan's) in the session's transaction mode, then
// the editability of its results.
base::Status RunText(Session& s, const base::Context& op, pg::Conn& c, const std::string& sql,
                     const sql::Plan& plan, SpoolSink& sink, ExecCaches& kept, const EmitFn& emit,
                     RunWrap* wrap, StreamResult& out) {
  auto t0 = std::chrono::steady_clock::now();
  // A read-only session goes statement by statement in a read-only
  // transaction that keeps its settings when it wrote nothing. A writable
  // one sends the text whole: one plain query as COPY, or with the
  // catalogue query of its table behind it.
  const TxMode mode = s.ReadOnly() ? TxMode::ReadOnlyKeep : TxMode::AsSent;
  ExecOptions how;
  how.plan = &plan;
  std::optional<CopyPlan> copy;
  RelationAhead ahead(kept.relation);
  if (mode == TxMode::AsSent) {
    copy = sql::CopyPlanOf(plan, [&kept](const std::string& schema, const std::string& name) {
      return kept.keys.Key(schema, name);
    });
    if (copy) how.copy = &*copy;
    if (ahead.For(sql, plan)) how.behind = &ahead;
  }
  Executor ex(op, c, &kept.functions);
  if (wrap)
    if (auto st = wrap->Open(op, c); !st) return st;
  auto ran = ex.Run(sql, mode, sink, how);
  if (wrap) wrap->Close(op, c);
  if (!ran) return ran;
  out.durationMs = SinceMs(t0);
  if (wrap && wrap->Dropped()) {
    s.DisposeSpools();
    return {};
  }
  if (auto st = ResolveEditable(s, op, c, sql, plan, sink, kept, ahead.rows, emit); !st) return st;
  out.rowsAffected = sink.RowsAffected();
  out.firstError = sink.FirstError();
  return {};
}

}  // namespace

StreamResult StreamQuery(Session& s, const base::Context& ctx, const std::string& sql, const EmitFn& emit,
                         int firstWindow, const SpoolCaps& caps, const SpoolDirSource& spoolDir) {
  return StreamQuery(s, ctx, sql, *s.Plan(sql), emit, firstWindow, caps, spoolDir);
}

StreamResult StreamQuery(Session& s, const base::Context& ctx, const std::string& sql, const sql::Plan& plan,
                         const EmitFn& emit, int firstWindow, const SpoolCaps& caps,
                         const SpoolDirSource& spoolDir, std::function<void()> beforeWait, RunWrap* wrap) {
  int window = firstWindow <= 0 ? 500 : std::min(firstWindow, 10000);
  SpoolCaps applied = ApplySpoolDefaults(caps);
  // The browser shows the inline rows as part of the result: never more
  // than the spool keeps.
  if (applied.MaxRows < window) window = static_cast<int>(applied.MaxRows);
  StreamResult out;
  // Refused before the session is touched: the last run's spools stay.
  if (auto st = CheckSQLText(sql); !st) {
    out.status = std::move(st);
    return out;
  }
  auto used = Use(s, ctx, [&](const base::Context& op, pg::Conn& c) -> base::Status {
    s.DisposeSpools();
    std::optional<BeforeWait> hook;
    if (beforeWait) hook.emplace(c, std::move(beforeWait));
    ExecCaches& kept = CachesOf(s);
    kept.relation.NoteRun(sql);
    SpoolSink sink(s, op, c, emit, window, applied, spoolDir, kept.types);
    SetNoticeFn(s, [&sink](const ServerMessage& m) { sink.Notice(m); });
    struct Unset {
      Session& s;
      ~Unset() { SetNoticeFn(s, nullptr); }
    } unset{s};
    return RunText(s, op, c, sql, plan, sink, kept, emit, wrap, out);
  });
  out.reconnected = used.reconnected;
  out.status = std::move(used.status);
  // A run its wrap dropped leaves nothing: no results, no record.
  if (wrap && wrap->Dropped()) return out;
  // Every run that reached the session leaves one record, failed and
  // cancelled ones too.
  if (Engine* e = s.OwnerEngine()) {
    e->RunEnded(RunRecordOf(s.Conn.ID, sql, out.status, out.durationMs, out.rowsAffected, out.firstError));
  }
  // What a big run allocated and freed (rows on their way to the spool, the
  // spool's memory after a spill) goes back to the kernel.
  if (out.rowsAffected >= kTrimAfterRows) ReleaseFreedMemory();
  return out;
}

}  // namespace quelt::db
