// The one-shot buffered query: an SQL text on a connection of its own, every
// statement's result kept in memory up to a row cap per statement (Query, on
// a one-off connection of the engine: query_engine.cpp; QueryOnConn on a
// connection the caller has: query.cpp).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>
#include <libpq-fe.h>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/session/edits.h"
#include "db/pg/records.h"

namespace quelt::db {

class Engine;

// One statement's result.
struct Statement {
  std::vector<Column> columns;  // [] for a statement without columns
  std::vector<Row> rows;        // the kept rows
  std::string command;          // the command tag
  int64_t rowsAffected = 0;     // rows sent (with columns), else the tag's count
  bool truncated = false;       // more rows came than were kept
  std::string schema, table;    // the table the rows can be edited in
  std::vector<std::string> pk;
};

struct Result {
  std::vector<Statement> statements;
  int64_t durationMs = 0;
  // Asked for (QueryOptions::askRole) after a read-only run: the role is a
  // superuser or holds a role that reaches outside the database, so that
  // read-only mode is best-effort for it. Not part of the JSON.
  bool strongRole = false;
  // A read-only run's plans went to the server's log too, first on this
  // connection (kPlanLoggedWarning). Not part of the JSON.
  bool planLogged = false;
};

boost::json::object StatementToJSON(const Statement& s);
boost::json::object ResultToJSON(const Result& r);

// Row cap per statement: 0 or less means 500.
int QueryRowCap(int cap);

// Applies the editability rule to a statement whose fields and text are
// given: when the result is editable, the statement takes schema, table and
// primary key and each column its flag by position. settled: the result gave
// rows and nothing of its run came after it; readsTableOnce: what the
// text's plan says of the statement, when known (ResolveEditableInfo).
// ahead: the catalogue query's reply read along with the run, if any;
// shared: the answers kept across one-off connections.
void ResolveEditable(const base::Context& ctx, pg::Conn& c, const std::vector<FieldDesc>& fields,
                     std::string_view statement, Statement& st, bool settled = false,
                     std::optional<bool> readsTableOnce = std::nullopt, RelationRows* ahead = nullptr,
                     const SharedAnswers* shared = nullptr);

// What one-shot runs remember from one connection to the next: the table
// the one result of a text of each shape (ShapeOf) came from last time, per
// server. Only a guess that decides what goes along with the text: the next
// run of that shape sends the table's catalogue query in the same trip, and
// its result confirms the table or the rule asks afresh.
class TableGuesses {
 public:
  Oid Guess(std::string_view server, std::string_view sql) const;
  // table 0 forgets the shape's guess.
  void Note(std::string_view server, std::string_view sql, Oid table);

 private:
  // The server and the text's shape, hashed: two may share a key, which a
  // guess survives.
  static uint64_t Key(std::string_view server, std::string_view sql);
  mutable std::mutex mu_;  // guards tables_
  std::unordered_map<uint64_t, Oid> tables_;
};

// Runs sql on c and gives every statement's result, or the first error (and
// then no statements at all). With readOnly (a read-only engine) the text
// runs statement by statement in a read-only transaction that is rolled
// back (TxMode::ReadOnlyRollback, executor.h); otherwise it goes whole, in
// one simple-query request. Rows come in
// single-row mode: rows beyond the cap are counted, never held.
// What the one-shot runs of an engine keep from one connection to the next
// (Query gives its engine's): the guesses of where a shape's result comes
// from and the answers of the editability rule, for the server that
// `server` names (host, port, database, user).
struct OneShotMemory {
  TableGuesses* guesses = nullptr;
  SharedRelationAnswers* answers = nullptr;
  std::string_view server;
};

// With memory: a writable run of a text whose shape's table is guessed goes
// in one pipeline with that table's catalogue query (the fingerprint alone
// when an answer is kept); every writable run notes where its one result
// came from; the editability rule keeps and reuses its answers.
base::Result<Result> QueryOnConn(const base::Context& ctx, pg::Conn& c, const std::string& sql,
                                 int rowCap, bool readOnly, const OneShotMemory* memory = nullptr);

// How Query runs its text.
struct QueryOptions {
  // When set, the run is one that a user or an agent asked for: the
  // engine's run observer hears of it under this source.
  std::optional<std::string> source;
  // After a read-only run that succeeded, ask whether the connection's role
  // reaches outside the database (Result::strongRole).
  bool askRole = false;
};

// The engine's one-shot buffered query: the text on a one-off connection,
// read-only when the engine or the connection is (QueryOnConn), every
// statement's result kept up to rowCap rows.
base::Result<Result> Query(Engine& engine, const base::Context& ctx, const std::string& sql, int rowCap,
                           const config::Connection& c, const QueryOptions& o = {});

}  // namespace quelt::db
