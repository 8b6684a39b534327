// The unconfirmed run of a "confirm writes" session (confirm.h): the text
// goes as it would, inside a read-only transaction or savepoint that the
// server holds it to, its records held until it is over.
#include <chrono>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "db/exec/confirm.h"
#include "db/exec/confirm_plan.h"
#include "db/exec/run_wrap.h"
#include "db/pg/io.h"
#include "db/session/conn.h"

namespace quelt::db {
namespace {

// Rows of the first windows held in all, and their bytes; past them the
// rows are left to be paged from the results, as rows beyond a first
// window always are.
constexpr size_t kMaxHeldRows = 20000;
constexpr size_t kMaxHeldBytes = size_t{64} << 20;

size_t RowBytes(const std::vector<Row>& rows) {
  size_t n = 0;
  for (const auto& row : rows)
    for (const auto& cell : row) n += cell ? cell->size() + 8 : 8;
  return n;
}

// Errors the read-only wrapping itself makes, not the text: a write the
// transaction refused (25006), a statement that may not run inside a
// transaction block or after its first query (25001 and the rest of class
// 25, but for a transaction that had failed already), a commit inside a
// procedure (2D000), a transaction begun inside one (0B000).
bool WrappingError(std::string_view code) {
  if (code.size() != 5) return false;
  if (code.starts_with("25")) return code != "25P02";
  return code == "2D000" || code == "0B000";
}

// What the transaction is after the text: still read-only, and how many
// transaction ids the session holds (a write takes one, for the
// transaction or for the savepoint, and holds a lock on it until the
// transaction ends).
constexpr const char* kStateSQL =
    "select pg_catalog.current_setting('transaction_read_only'), "
    "(select pg_catalog.count(*) from pg_catalog.pg_locks where locktype OPERATOR(pg_catalog.=) "
    "'transactionid' and pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid())::pg_catalog.text";

constexpr const char* kSavepoint = "quelt_confirm_run";

// The read-only state from a kStateSQL result: the transaction ids held, or
// nothing when the transaction is not read-only.
std::optional<std::string> HeldIds(const PGresult* r) {
  if (PQntuples(r) != 1 || PQnfields(r) != 2 || PQgetisnull(r, 0, 0) || PQgetisnull(r, 0, 1) ||
      std::string_view(PQgetvalue(r, 0, 0)) != "on")
    return std::nullopt;
  return std::string(PQgetvalue(r, 0, 1));
}

class ReadOnlyRun final : public RunWrap {
 public:
  ReadOnlyRun(std::vector<Event>& records, std::string_view sql) : records_(records), sql_(sql) {}

  // The run's records, held; progress reports are dropped (the end record
  // says the count).
  EmitFn Emit() {
    return [this](const Event& e) -> base::Status {
      if (std::holds_alternative<ProgressEvent>(e)) return {};
      if (const auto* rows = std::get_if<RowsEvent>(&e)) {
        const size_t bytes = RowBytes(rows->rows);
        if (heldRows_ + rows->rows.size() > kMaxHeldRows || heldBytes_ + bytes > kMaxHeldBytes) {
          full_ = true;
          return {};
        }
        if (full_) return {};
        heldRows_ += rows->rows.size();
        heldBytes_ += bytes;
      }
      if (const auto* err = std::get_if<ErrorEvent>(&e); err && !wrote_ && WrappingError(err->code))
        wrote_ = static_cast<size_t>(err->statement > 0 ? err->statement : 0);
      records_.push_back(e);
      return {};
    };
  }

  base::Status Open(const base::Context& op, pg::Conn& c) override {
    if (!SplitsAsParsed(c, sql_)) return Refused("the server would read the text otherwise");
    const PGTransactionStatusType tx = PQtransactionStatus(c);
    // A failed transaction runs nothing of a text without transaction
    // control: nothing to hold.
    if (tx == PQTRANS_INERROR) return {};
    std::string begin;
    if (tx == PQTRANS_IDLE) {
      mode_ = Mode::Transaction;
      begin = "begin read only; ";
    } else if (tx == PQTRANS_INTRANS) {
      mode_ = Mode::Savepoint;
      begin = std::string("savepoint ") + kSavepoint + "; set local transaction_read_only = on; ";
    } else {
      return Refused("the connection is busy");
    }
    // Being a query, the state also takes the transaction's first snapshot,
    // after which the text cannot make it writable with SET.
    auto r = ExecSimple(op, c, begin + kStateSQL);
    std::optional<std::string> ids;
    if (r) ids = HeldIds(r->get());
    if (!ids) {
      End(c, false);
      mode_ = Mode::None;
      return Refused(r ? "the transaction did not start read-only" : r.error().Message());
    }
    // A count, written into the check at the end.
    if (ids->empty() || ids->find_first_not_of("0123456789") != std::string::npos) {
      End(c, false);
      mode_ = Mode::None;
      return Refused("the transaction's state could not be read");
    }
    idsBefore_ = *ids;
    return {};
  }

  void Close(const base::Context& op, pg::Conn& c) override {
    (void)op;
    if (mode_ == Mode::None || ConnUnusable(c)) return;
    const PGTransactionStatusType tx = PQtransactionStatus(c);
    if (!wrote_ && tx == PQTRANS_INTRANS) {
      // A function may have made the transaction writable (RESET
      // transaction_read_only) and written: the run then stands for a
      // write. The check fails when it did, so that the commit (or release)
      // sent behind it in the same message never runs then.
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(5));
      const bool kept = ExecSimple(ctx, c, KeepIfUnwrittenSQL()).has_value();
      cancel();
      if (kept && PQtransactionStatus(c) == (mode_ == Mode::Transaction ? PQTRANS_IDLE : PQTRANS_INTRANS)) return;
      wrote_ = 0;
      if (ConnUnusable(c)) return;
    }
    if (wrote_) {
      End(c, false);
    } else if (tx == PQTRANS_INERROR && mode_ == Mode::Transaction) {
      // The text failed: its transaction is rolled back as its own would be.
      End(c, false);
    }
    // A failed statement inside the session's own transaction leaves that
    // transaction failed, as it would without the savepoint.
  }

  bool Dropped() const override { return wrote_.has_value(); }
  std::optional<size_t> Wrote() const { return wrote_; }

 private:
  enum class Mode { None, Transaction, Savepoint };

  // The state check that fails unless the transaction is as it began (still
  // read-only, no transaction id taken since), followed by the commit or
  // release that keeps the run.
  std::string KeepIfUnwrittenSQL() const {
    return fmt::format(
        "select 1 OPERATOR(pg_catalog./) (case when pg_catalog.current_setting('transaction_read_only') "
        "OPERATOR(pg_catalog.=) 'on' and (select pg_catalog.count(*) from pg_catalog.pg_locks where locktype "
        "OPERATOR(pg_catalog.=) 'transactionid' and pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid()) "
        "OPERATOR(pg_catalog.=) {}::pg_catalog.int8 then 1 else 0 end); {}",
        idsBefore_, mode_ == Mode::Transaction ? "commit" : std::string("release savepoint ") + kSavepoint);
  }

  base::Status Refused(std::string_view why) {
    wrote_ = 0;
    return base::Failf("confirm writes: the text cannot be run read-only: {}", why);
  }

  // Ends the read-only transaction (keep: commit) or savepoint (keep:
  // release; otherwise rolled back to and released), even after a cancel; a
  // failure abandons the connection, so that nothing runs after a
  // transaction that did not end as it should.
  void End(pg::Conn& c, bool keep) {
    if (ConnUnusable(c)) return;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::seconds(5));
    const std::string sp(kSavepoint);
    std::string sql;
    if (mode_ == Mode::Transaction)
      sql = keep ? "commit" : "rollback";
    else
      sql = keep ? "release savepoint " + sp : "rollback to savepoint " + sp + "; release savepoint " + sp;
    if (!ExecSimple(ctx, c, sql)) AbandonConn(c);
    cancel();
  }

  std::vector<Event>& records_;
  const std::string_view sql_;
  size_t heldRows_ = 0, heldBytes_ = 0;
  bool full_ = false;  // rows were left out: no later batch is held either
  Mode mode_ = Mode::None;
  std::string idsBefore_;
  std::optional<size_t> wrote_;
};

}  // namespace

namespace {

bool RunsFirst(const sql::Statement& st, std::string_view sql) {
  return st.kind == "FetchStmt" || RunsReachingQuery(st, sql);
}

}  // namespace

bool RunsReadOnlyFirst(const sql::Plan& plan, std::string_view sql) {
  bool runs = false;
  for (const auto& st : plan.statements) {
    // Its own transaction control would end the read-only one (such a text
    // runs as it is when nothing of it reaches anything, else it asks).
    if (st.kind == "TransactionStmt") return false;
    runs = runs || RunsFirst(st, sql);
  }
  return runs;
}

UnconfirmedRun StreamUnconfirmed(Session& s, const base::Context& ctx, const std::string& sql,
                                 const sql::Plan& plan, int firstWindow, const SpoolCaps& caps,
                                 const SpoolDirSource& spoolDir) {
  UnconfirmedRun out;
  ReadOnlyRun wrap(out.records, sql);
  const EmitFn emit = wrap.Emit();
  out.result = StreamQuery(s, ctx, sql, plan, emit, firstWindow, caps, spoolDir, {}, &wrap);
  if (wrap.Dropped()) {
    out.records.clear();
    out.result.status = {};
    const size_t number = *wrap.Wrote();
    sql::Plan asked = plan;
    for (size_t i = 0; i < asked.statements.size(); ++i) {
      auto& st = asked.statements[i];
      if (number == 0 || number > asked.statements.size() ? RunsFirst(st, sql) : number == i + 1)
        st.writes = sql::WriteClass::Write;
    }
    out.asked = std::move(asked);
  }
  return out;
}

}  // namespace quelt::db
