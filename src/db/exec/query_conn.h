// The one-shot buffered query on a connection the caller holds (QueryOnConn,
// query.cpp), the editability rule applied on it, and what the one-shot runs
// of an engine keep from one connection to the next (query.h: the results
// and Query over the engine, as every layer sees them).
#pragma once

#include <libpq-fe.h>

#include "db/exec/query.h"

namespace quelt::db {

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

}  // namespace quelt::db
