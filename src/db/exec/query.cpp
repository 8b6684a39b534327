#include "db/exec/query_conn.h"

#include <chrono>
#include <optional>

#include "db/exec/executor.h"
#include "db/pg/io.h"
#include "db/sql/plan.h"
#include "db/pg/sqltext.h"
#include "db/pg/types.h"

namespace quelt::db {
namespace {

namespace json = boost::json;

// The collecting sink: builds statements from the results of one reply (or
// of several replies in a row), as libpq hands them over in single-row
// mode: a statement's rows one by one, then its final PGRES_TUPLES_OK; or
// one PGRES_COMMAND_OK.
class StatementCollector {
 public:
  explicit StatementCollector(int cap) : cap_(cap) {}

  // source: the index of the statement text that r belongs to, when known;
  // kWholeText when the results come in statement order from one text.
  void Add(const PGresult* r, size_t source) {
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
        if (!open_) Begin(r, source);
        Take(r);
        break;
      case PGRES_TUPLES_OK:
        if (!open_) Begin(r, source);
        Take(r);
        End(r);
        break;
      case PGRES_COMMAND_OK:
        open_ = false;
        Begin(r, source);
        End(r);
        break;
      default:
        break;  // empty query: no statement
    }
  }

  struct Candidate {
    size_t statement;  // in Statements()
    size_t source;     // the statement text's index
    std::vector<FieldDesc> fields;
  };
  std::vector<Statement>& Statements() { return statements_; }
  const std::vector<Candidate>& Candidates() const { return candidates_; }
  // The type OID of every column of every statement, in order.
  const std::vector<std::vector<Oid>>& TypeOids() const { return oids_; }

 private:
  void Begin(const PGresult* r, size_t source) {
    Statement st;
    int n = PQnfields(r);
    std::vector<Oid> oids;
    for (int j = 0; j < n; ++j) {
      oids.push_back(PQftype(r, j));
      st.columns.push_back(Column{PQfname(r, j), std::string(TypeName(oids.back())), false});
    }
    oids_.push_back(std::move(oids));
    if (n > 0) {
      auto fields = FieldDescsOf(r);
      if (IsEditCandidate(fields))
        candidates_.push_back({statements_.size(), source == kWholeText ? statements_.size() : source,
                               std::move(fields)});
    }
    statements_.push_back(std::move(st));
    sent_ = 0;
    open_ = true;
  }

  void Take(const PGresult* r) {
    Statement& st = statements_.back();
    const int nf = PQnfields(r);
    for (int i = 0; i < PQntuples(r); ++i) {
      ++sent_;
      if (static_cast<int64_t>(st.rows.size()) >= cap_) {
        st.truncated = true;
        continue;
      }
      Row row;
      row.reserve(static_cast<size_t>(nf));
      for (int j = 0; j < nf; ++j) {
        if (PQgetisnull(r, i, j)) row.emplace_back(std::nullopt);
        else row.emplace_back(std::string(PQgetvalue(r, i, j), static_cast<size_t>(PQgetlength(r, i, j))));
      }
      st.rows.push_back(std::move(row));
    }
  }

  void End(const PGresult* r) {
    Statement& st = statements_.back();
    st.command = PQcmdStatus(const_cast<PGresult*>(r));
    st.rowsAffected = st.columns.empty() ? TagCount(st.command) : sent_;
    open_ = false;
  }

  const int64_t cap_;
  std::vector<Statement> statements_;
  std::vector<Candidate> candidates_;
  std::vector<std::vector<Oid>> oids_;
  int64_t sent_ = 0;
  bool open_ = false;
};


// The catalogue query of the table a text's one result is guessed to come
// from, sent unprepared behind the text in the same trip (TableGuesses).
class RelationBehind : public QueryBehind {
 public:
  RelationBehind(Oid table, SharedAnswers shared) : shared_(shared) { rows.table = table; }
  bool Send(pg::Conn& c) override { return SendRelationQuery(c, rows, shared_); }
  bool Read(const base::Context& ctx, pg::Conn& c) override { return ReadRelationRows(ctx, c, rows); }
  RelationRows rows;

 private:
  SharedAnswers shared_;
};

json::array RowsToJSON(const std::vector<Row>& rows) {
  json::array a;
  a.reserve(rows.size());
  for (const auto& r : rows) a.push_back(RowToJSON(r));
  return a;
}

}  // namespace

int QueryRowCap(int cap) { return cap <= 0 ? 500 : cap; }

json::object StatementToJSON(const Statement& s) {
  json::object o;
  o["columns"] = ColumnsToJSON(s.columns);
  o["rows"] = RowsToJSON(s.rows);
  o["command"] = s.command;
  o["rowsAffected"] = s.rowsAffected;
  o["truncated"] = s.truncated;
  if (!s.schema.empty()) o["schema"] = s.schema;
  if (!s.table.empty()) o["table"] = s.table;
  if (!s.pk.empty()) {
    json::array pk;
    for (const auto& k : s.pk) pk.push_back(json::value(k));
    o["pk"] = std::move(pk);
  }
  return o;
}

json::object ResultToJSON(const Result& r) {
  json::object o;
  json::array list;
  for (const auto& s : r.statements) list.push_back(StatementToJSON(s));
  o["statements"] = std::move(list);
  o["durationMs"] = r.durationMs;
  return o;
}

namespace {
// Short texts only, this many at most: a few KiB.
constexpr size_t kMaxGuessedText = 1024;
constexpr size_t kMaxGuessedTexts = 256;
}  // namespace

uint64_t TableGuesses::Key(std::string_view server, std::string_view sql) {
  return std::hash<std::string_view>{}(server) * 1099511628211ull ^ ShapeHash(sql);
}

Oid TableGuesses::Guess(std::string_view server, std::string_view sql) const {
  if (sql.size() > kMaxGuessedText) return 0;
  const uint64_t k = Key(server, sql);
  std::lock_guard lk(mu_);
  auto it = tables_.find(k);
  return it == tables_.end() ? 0 : it->second;
}

void TableGuesses::Note(std::string_view server, std::string_view sql, Oid table) {
  if (sql.size() > kMaxGuessedText) return;
  const uint64_t k = Key(server, sql);
  std::lock_guard lk(mu_);
  if (table == 0) {
    tables_.erase(k);
    return;
  }
  if (tables_.size() >= kMaxGuessedTexts && !tables_.contains(k)) tables_.clear();
  tables_[k] = table;
}

void ResolveEditable(const base::Context& ctx, pg::Conn& c, const std::vector<FieldDesc>& fields,
                     std::string_view statement, Statement& st, bool settled, std::optional<bool> readsTableOnce,
                     RelationRows* ahead, const SharedAnswers* shared) {
  auto info = ResolveEditableInfo(ctx, c, fields, statement, settled, nullptr, readsTableOnce, ahead, shared);
  if (!info) return;
  st.schema = info->schema;
  st.table = info->table;
  st.pk = info->pk;
  for (size_t j = 0; j < st.columns.size() && j < info->editable.size(); ++j)
    st.columns[j].editable = info->editable[j];
}

base::Result<Result> QueryOnConn(const base::Context& ctx, pg::Conn& c, const std::string& sql,
                                 int rowCap, bool readOnly, const OneShotMemory* memory) {
  TableGuesses* guesses = memory ? memory->guesses : nullptr;
  const std::string_view server = memory ? memory->server : std::string_view();
  const SharedAnswers shared{memory ? memory->answers : nullptr, server};
  if (auto st = CheckSQLText(sql); !st) return base::Fail(st.error());
  StatementCollector col(QueryRowCap(rowCap));
  const auto start = std::chrono::steady_clock::now();
  // The text's plan, made once: the read-only rules judge it, and it finds
  // the statement each result came from. A writable run needs it only for
  // the editability of a result, so it is made then.
  std::optional<sql::Plan> plan;
  if (readOnly) plan = sql::PlanText(sql, sql::PlanOptions{.readOnly = true, .copyUpTo = 0});
  std::vector<std::string> texts;
  ReplySink sink(
      ctx, c,
      [&](size_t i, const PGresult* r) -> base::Status {
        col.Add(r, i);
        return {};
      },
      /*singleRow=*/true);
  Executor ex(ctx, c);
  ExecOptions how;
  how.texts = &texts;
  if (plan) how.plan = &*plan;
  // A text whose shape last gave one table's result takes that table's
  // catalogue query along, when it is one plain SELECT of one table.
  std::optional<RelationBehind> behind;
  if (!readOnly && guesses && shared.answers)
    if (Oid table = guesses->Guess(server, sql); table != 0) {
      plan = sql::PlanText(sql, sql::PlanOptions{.readOnly = false, .copyUpTo = 0});
      if (plan->statements.size() == 1 && plan->statements[0].readsTableOnce) {
        behind.emplace(table, shared);
        how.behind = &*behind;
      }
    }
  if (auto st = ex.Run(sql, readOnly ? TxMode::ReadOnlyRollback : TxMode::AsSent, sink, how); !st)
    return base::Fail(st.error());
  if (auto st = sink.Outcome(); !st) return base::Fail(st.error());
  Result out;
  out.planLogged = sink.PlanWasLogged();
  out.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  out.statements = std::move(col.Statements());
  // Types that are not built in are named by the server, in one lookup.
  TypeNames names;
  std::vector<Oid> all;
  for (const auto& o : col.TypeOids()) all.insert(all.end(), o.begin(), o.end());
  if (names.Resolve(ctx, c, all))
    for (size_t i = 0; i < out.statements.size() && i < col.TypeOids().size(); i++)
      for (size_t j = 0; j < out.statements[i].columns.size() && j < col.TypeOids()[i].size(); j++)
        out.statements[i].columns[j].type = names.Name(col.TypeOids()[i][j]);
  // A text sent whole gives its results in statement order; its split is
  // trusted only when it has as many statements as results came.
  if (!readOnly && !col.Candidates().empty()) {
    if (!plan) plan = sql::PlanText(sql, sql::PlanOptions{.readOnly = false, .copyUpTo = 0});
    for (const auto& st : plan->statements) texts.emplace_back(st.Trimmed(sql));
    if (texts.size() != out.statements.size()) texts.clear();
  }
  // What the plan says of a statement text, when it cut the text as the run
  // did.
  const bool planned = plan && plan->statements.size() == texts.size();
  if (!readOnly && guesses) {
    const bool alone = out.statements.size() == 1 && col.Candidates().size() == 1;
    guesses->Note(server, sql, alone ? EditTableOf(col.Candidates()[0].fields) : 0);
  }
  for (const auto& cand : col.Candidates()) {
    std::string_view text = cand.source < texts.size() ? std::string_view(texts[cand.source]) : "";
    // The last result, with rows: its table is as the statement read it,
    // so a plain query of that table alone needs no plan (as a tab's run).
    Statement& st = out.statements[cand.statement];
    const bool settled = cand.statement + 1 == out.statements.size() && st.rowsAffected > 0;
    std::optional<bool> once;
    if (planned && cand.source < texts.size()) {
      const sql::Statement& ps = plan->statements[cand.source];
      if (ps.Text(sql) == text || ps.Trimmed(sql) == text) once = ps.readsTableOnce;
    }
    ResolveEditable(ctx, c, cand.fields, text, st, settled, once, behind ? &behind->rows : nullptr,
                    shared.answers ? &shared : nullptr);
  }
  return out;
}

}  // namespace quelt::db
