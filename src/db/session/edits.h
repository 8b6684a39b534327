// Grid edits: which results can be edited (one table, its whole primary key
// selected under its own names), and one edit turned into a single-row
// UPDATE, INSERT or DELETE whose values travel as bound parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/pg/handles.h"

namespace quelt::db {


// One cell of an edit: a column name and its value (nullopt is SQL NULL).
struct Cell {
  std::string column;
  std::optional<std::string> value;

  bool operator==(const Cell&) const = default;
};

// One grid edit as the mutate route receives it.
struct MutateRequest {
  std::string schema;
  std::string table;
  std::string type;  // "update", "insert" or "delete" (case-sensitive)
  std::vector<Cell> set;
  std::vector<Cell> where;
  std::string resultId;        // omitted when empty
  std::optional<int64_t> row;  // logical row of that result
};

// Decodes a request body: unknown keys are ignored, a value of the wrong
// type is an error; `value` may be a string or null.
base::Result<MutateRequest> MutateRequestFromJSON(const boost::json::value& v);
boost::json::object MutateRequestToJSON(const MutateRequest& r);

// What the editability rule needs of one result column.
struct FieldDesc {
  std::string name;
  Oid tableOid = 0;  // 0 for expressions and constants
  int attnum = 0;    // the column's number in that table, 0 when none
};

// The field descriptions of a result, in column order.
std::vector<FieldDesc> FieldDescsOf(const PGresult* r);

// True when every field that comes from a table comes from the same one,
// and at least one does: only such results are worth the catalogue queries.
bool IsEditCandidate(const std::vector<FieldDesc>& fields);

// The one table every field that names a table comes from; 0 when none
// does or they come from more than one.
Oid EditTableOf(const std::vector<FieldDesc>& fields);

// The edit information of an editable result.
struct EditableInfo {
  std::string schema;
  std::string table;
  std::vector<std::string> pk;  // primary-key columns, in catalogue order
  std::vector<bool> editable;   // one flag per result column
};

// What the editability rule reads of one relation in the catalogue.
struct RelationFacts {
  std::string schema, table;
  char relkind = 0;
  bool hidden = false;  // children or row security: only the plan tells its reads
  std::map<int, std::string> columns;  // live columns by number
  std::set<int> generated;             // the numbers of generated columns
  std::vector<int> pk;                 // key columns' numbers, in the catalogue's order
  bool inexactKey = false;             // a key column's text does not tell its value
};

// A connection's own prepared copy of the editability rule's catalogue
// statement, which spares its planning on every run. It is used only while
// the connection is outside a transaction: there a run of it that fails
// (the user's DEALLOCATE ALL or DISCARD ALL took it away) ends nothing but
// itself, and the statement then goes unprepared once and is prepared again.
// Inside a transaction the statement always goes unprepared, since a failed
// EXECUTE there would abort the user's transaction. The rows it reads are
// read afresh by every run, so no DDL can make it answer stale; a run whose
// text may have replaced it under its name (PREPARE, DEALLOCATE, DISCARD)
// makes it prepared again under a new one. One per connection: cleared when
// the connection is replaced.
// The statement also gives a fingerprint of what its answer is made of: the
// versions (xmin) of the relation's pg_class row and of its pg_attribute and
// pg_index rows, its schema's name, and the settings that decide whether a
// key's text is exact. Every DDL of the relation writes a new version of one
// of those rows or deletes one. An answer is kept only when it was read
// outside a transaction, so every row version it saw was committed, and its
// writer can write no other: a version written since carries an xmin the
// kept fingerprint does not hold, and a deleted one leaves one fewer, so the
// fingerprint of a changed relation differs from the kept one whatever moved
// (VACUUM FULL of a catalogue moves rows, not their xmin). Handed the
// fingerprint of the answer kept for the relation, the statement reads the
// rest of the catalogue only when the fingerprint has moved; otherwise the
// kept answer stands.
class RelationStatement {
 public:
  // Notes a run's text before the editability of its results is asked.
  void NoteRun(std::string_view sql);
  // Queues an EXECUTE of the statement for table on c (in pipeline mode,
  // behind the statement whose result it is asked for); false, with
  // nothing queued, when the statement is not prepared or a name may be
  // stale, or the send failed.
  bool SendFor(pg::Conn& c, Oid table) const;
  // Whether SendFor would queue anything.
  bool Ready() const { return !name_.empty() && stale_.empty(); }
  // The table the one result of a short text of the same shape (ShapeOf:
  // its constants aside) last came from (EditTableOf its fields), or 0: the
  // next run of such a text sends the statement for that table along with
  // it. Only a guess, which the next result confirms or not.
  Oid LastTable(std::string_view sql) const;
  void NoteTable(std::string_view sql, Oid table);
  // The answer kept for a relation and the fingerprint it was read under.
  struct Known {
    std::string fingerprint;
    RelationFacts facts;
  };
  const Known* KnownFor(Oid table) const;
  // Keeps a full answer read outside a transaction (only committed rows
  // made it, whose versions the fingerprint names for good).
  void Keep(Oid table, std::string fingerprint, RelationFacts facts);
  void Forget(Oid table) { known_.erase(table); }
  // How many full answers were read (the catalogue's rows, not only the
  // fingerprint).
  uint64_t FullAnswers() const { return fullAnswers_; }
  void CountFullAnswer() { ++fullAnswers_; }
  // Forgets the statement, the guesses and the kept answers (a new
  // connection has none).
  void Clear() {
    name_.clear();
    stale_.clear();
    tables_.clear();
    known_.clear();
  }

 private:
  friend struct RelationStatementUse;
  std::string name_;   // prepared on the connection under this name; empty when not
  std::string stale_;  // a name that may be the user's now: deallocated before the next prepare
  unsigned generation_ = 0;
  std::unordered_map<uint64_t, Oid> tables_;  // by ShapeHash of the text
  std::unordered_map<Oid, Known> known_;
  uint64_t fullAnswers_ = 0;
};

// The reply of the connection's prepared relation statement for one table,
// sent ahead of the editability rule in the same trip as the statement
// whose result it judges (RelationStatement::SendFor). The rule takes its
// rows when the result turns out to come from that very table; a reply
// that found the statement gone makes it prepared again.
struct RelationRows {
  Oid table = 0;
  PgResult rows;     // null when the EXECUTE failed or was not read
  std::string code;  // the SQLSTATE of its failure
  // The statement asked for the whole answer; otherwise only for the
  // fingerprint of an answer kept across connections (SendRelationQuery).
  bool full = true;
};

// Answers of the editability rule's catalogue statement kept across the
// one-off connections of an engine (each opened for one run, so that none
// keeps a prepared statement or an answer of its own), by server (host,
// port, database, user) and relation. Their fingerprint is the one a
// connection keeps (RelationStatement) followed by the server's start
// (pg_postmaster_start_time), so that an answer outlives neither a restart
// nor another server that took the address; within one server's life the
// relation's row versions tell every change, as on one connection. Guards
// itself.
class SharedRelationAnswers {
 public:
  std::optional<RelationStatement::Known> For(std::string_view server, Oid table) const;
  void Keep(std::string_view server, Oid table, RelationStatement::Known k);
  void Forget(std::string_view server, Oid table);

 private:
  static std::string Key(std::string_view server, Oid table);
  mutable std::mutex mu_;  // guards known_
  std::unordered_map<std::string, RelationStatement::Known> known_;
};

// What a one-off connection uses of them: the answers and the key of the
// server it is connected to.
struct SharedAnswers {
  SharedRelationAnswers* answers = nullptr;
  std::string_view server;
};

// Queues the relation statement for rows.table unprepared on c (in pipeline
// mode, behind the statement whose result it is asked for): the shared
// fingerprint alone when an answer is kept for the relation, else the whole
// answer (rows.full says which). False when the send failed.
bool SendRelationQuery(pg::Conn& c, RelationRows& rows, const SharedAnswers& shared);

// Reads the reply of the relation statement queued in a pipeline (SendFor,
// SendRelationQuery) and its sync into rows; false when the reply had
// another shape.
bool ReadRelationRows(const base::Context& ctx, pg::Conn& c, RelationRows& rows);


// The editability rule: one catalogue query on c (the relation's names,
// live columns and primary key), the connection that produced the result,
// after the result has been read completely; then whether the statement
// reads the table once: a statement that reads it more than once (a
// self-join, the table again in a subquery) is not editable, since a column
// cannot be told from the same column of another instance, nor is one whose
// statement text is not known (empty). `settled`: the result gave rows and
// nothing of its run came after it; then a plain table (no inheritance
// children, no row security) queried alone (ReadsTableOnceByTree) is known to
// have been read once, and any other statement is planned
// (ReadsRelationOnce). Any failure means "not editable" and is not reported.
// prepared: the connection's prepared statement, when it has one to keep;
// readsTableOnce: what the text's plan says of the statement
// (sql::Statement::readsTableOnce), when the caller has it; otherwise the
// statement is parsed for it;
// ahead: the catalogue query's reply already read, used (and taken) when it
// is for the result's table. shared: on a one-off connection, the answers
// kept across the server's connections (in place of prepared).
std::optional<EditableInfo> ResolveEditableInfo(const base::Context& ctx, pg::Conn& c,
                                                const std::vector<FieldDesc>& fields,
                                                std::string_view statement, bool settled = false,
                                                RelationStatement* prepared = nullptr,
                                                std::optional<bool> readsTableOnce = std::nullopt,
                                                RelationRows* ahead = nullptr,
                                                const SharedAnswers* shared = nullptr);

// Whether statement is one SELECT of a single table named in its FROM and
// nothing else: no joins, subqueries, CTEs, set operations, grouping,
// aggregates or window functions, DISTINCT, row locks, table functions or
// sampling, and no function calls (a function may change the table's
// definition while it is read). Such a statement has exactly one scan of the
// table in its plan whenever the planner did not prove it empty, which a
// result with rows shows it did not. Parsed here, never sent.
bool ReadsTableOnceByTree(std::string_view statement);

// Whether the plan of statement (EXPLAIN (VERBOSE, FORMAT JSON), planned and
// never run, inside a transaction or savepoint that is undone) reads the
// relation (table, named schema.name, of pg_class relkind) exactly once; a
// partitioned table counts once per instance, whichever leaves it reads.
// False when the plan cannot be had (not a plannable statement, a failed
// transaction).
bool ReadsRelationOnce(const base::Context& ctx, pg::Conn& c, std::string_view statement,
                       Oid table, const std::string& schema, const std::string& name,
                       char relkind);

// A statement ready to run: its text and its parameters in $n order, with
// their types (0: the server infers it).
struct BuiltMutation {
  std::string sql;
  std::vector<std::optional<std::string>> params;
  std::vector<Oid> types;
};

// How an identifying column is compared with its value: the equality
// operator written with its schema ("OPERATOR(pg_catalog.=)"), so that no
// operator of the session's search_path is taken instead, and the type its
// value is read as (the column's own: a value of a composite, array or
// enum column is no anonymous record or unknown text), 0 when unknown.
struct KeyCompare {
  std::string op = "OPERATOR(pg_catalog.=)";
  Oid type = 0;
};

// Validates the edit and builds its statement (no server round trip): the
// target and every column written through the client's identifier quoting
// (PQescapeIdentifier on c, which checks the text against the connection's
// encoding; c may be null, then the same quoting is done here), every value
// a parameter. Errors, in the order tested: "schema and table are required",
// then by type "delete needs where", "insert needs values", "update needs set
// and where", "unknown mutation type %q".
// compare, when given, says per where cell (by index) how it is compared;
// a cell it does not cover gets KeyCompare's default.
base::Result<BuiltMutation> BuildMutation(PGconn* c, std::string_view schema, std::string_view table,
                                          std::string_view type, const std::vector<Cell>& set,
                                          const std::vector<Cell>& where,
                                          const std::vector<KeyCompare>& compare = {});

// Appends " where " and the conditions of where to out, joined by " and ":
// a cell with a value gives `col OPERATOR(schema.=) $n` (its compare entry's
// operator; arg adds the value, of the entry's type, to the parameter list
// and gives its placeholder), a null cell gives `col is null`. Column texts
// are written as given: BuildMutation passes them already quoted.
void WriteWhere(std::string& out, const std::vector<Cell>& where,
                const std::function<std::string(const std::optional<std::string>&, Oid)>& arg,
                const std::vector<KeyCompare>& compare = {});

// How each where cell of an edit of schema.table is compared (see
// KeyCompare): a column of the table's primary key by the equality of its
// key's own operator class, any other by pg_catalog's "=", each value read
// as its column's type. A cell naming no column of the table keeps the
// default (the statement then fails on it).
base::Result<std::vector<KeyCompare>> KeyComparisons(const base::Context& ctx, pg::Conn& c,
                                                     std::string_view schema, std::string_view table,
                                                     const std::vector<Cell>& where);

// Runs one edit on c and gives the rows affected. An UPDATE or DELETE that
// matched more than one row is undone (inside a savepoint when the caller's
// transaction is open, else inside its own transaction) and fails with
// "refusing to trust this edit: it matched %d rows, not one". An UPDATE or
// DELETE whose identifying values CheckKeysExact refuses is not run.
base::Result<int64_t> MutateOnConn(const base::Context& ctx, pg::Conn& c, std::string_view schema,
                                   std::string_view table, std::string_view type, const std::vector<Cell>& set,
                                   const std::vector<Cell>& where);

// The query of the columns, among those `columns` gives (a query of
// num, col and typ: a column's number, name and type), whose text under
// the session's current settings does not tell their value exactly (see
// CheckKeysExact): num, col, type (its name) and why, one row per reason.
std::string InexactColumnsSql(std::string_view columns);

// Refuses an edit whose identifying values (the where cells with a value)
// may not name the row shown: a column whose type's text, under the
// session's current settings, does not tell its value exactly (a float
// while extra_float_digits is below 1, a date or timestamp outside the ISO
// DateStyle, an interval in the sql_standard style, money, an object
// identifier type named by search_path such as regclass), also inside a
// domain, array, range or composite. Fails with the column, its type and
// the setting; also when the check itself could not run.
base::Status CheckKeysExact(const base::Context& ctx, pg::Conn& c, std::string_view schema,
                            std::string_view table, const std::vector<Cell>& where);

// The trailing run of decimal digits of a command tag ("INSERT 0 1" is 1,
// "UPDATE 3" is 3); 0 when the tag does not end in a digit.
int64_t TagCount(std::string_view tag);

// An identifier in double quotes, inner double quotes doubled, NUL bytes
// dropped; through PQescapeIdentifier when c is given (which fails on text
// that is not valid in the connection's encoding).
base::Result<std::string> QuoteIdent(PGconn* c, std::string_view name);

}  // namespace quelt::db
