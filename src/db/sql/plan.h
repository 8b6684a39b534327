// The plan of a text of SQL: what PostgreSQL's own parser (pg/parse.h) makes
// of it, read once per run and judged by every rule that decides something
// about the text (whether it writes, whether a production connection asks
// first, whether a read-only run may send it, whether it may be read through
// COPY, which statement a result belongs to). Nothing here talks to a server.
//
// A text the parser rejects, or one nested too deeply to be parsed safely,
// gives a plan without statements and with its error: every rule then
// fails closed (it writes, the read-only run refuses it, it goes the
// ordinary way) and the server reports the fault when the text runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quelt::db::sql {

// What a statement may change outside the session. The order is the order
// of severity.
enum class WriteClass {
  // Known to change nothing: a query, VALUES, TABLE, EXPLAIN without
  // ANALYZE, COPY ... TO STDOUT, SHOW, SET of a setting, cursors, the
  // transaction's own statements.
  None = 0,
  // Anything not known to change nothing: DML and DDL, a data-modifying WITH
  // anywhere, a call of a function not known to only read, SELECT ... INTO,
  // row locks, LOCK, NOTIFY, SET ROLE and SET SESSION AUTHORIZATION, COPY
  // FROM, CALL, DO, VACUUM, IMPORT FOREIGN SCHEMA, EXECUTE of a statement
  // this text did not prepare, ...
  Write = 1,
  // A write that reaches every row of a table: UPDATE or DELETE without
  // WHERE (WHERE CURRENT OF counts as one), TRUNCATE.
  Unscoped = 2,
};

// "none", "write", "unscoped".
std::string_view WriteClassName(WriteClass c);
// "write" or "unscoped"; nothing for any other text ("none" included).
std::optional<WriteClass> WriteClassFromName(std::string_view name);

// How a text that is one plain query is read through COPY (query) TO STDOUT:
// the COPY statement and what maps the server's error positions in it back
// to the user's text.
struct CopyPlan {
  std::string copySql;
  int64_t stmtChars = 0;    // characters of the statement inside copySql
  int64_t charsBefore = 0;  // characters of the user's text before the statement
};

// The COPY way of a text that is exactly one plain query reading from
// somewhere (a FROM clause or a set operation): no INTO, no row locks, no
// data-modifying WITH, no constant LIMIT small enough that the describe
// would cost more than reading the rows one by one.
struct CopyPath {
  CopyPlan plan;
  // When the query reads one table and nothing else and calls nothing: the
  // table as the query names it (schema as written, or empty) and the
  // columns its WHERE clause compares with a constant in the conditions
  // AND-ed at its top. A lookup of one row by its key goes row by row.
  bool oneTable = false;
  std::string schema, table;
  std::vector<std::string> pinned;
};

// An EXECUTE of a prepared statement, run by itself or under EXPLAIN: the
// server evaluates its arguments before any plan exists, so they are
// judged on their own (plan_check.h).
struct ExecuteCall {
  std::string name;
  // Each argument's text, cut from the statement and proved to parse as
  // the very expression the EXECUTE holds.
  std::vector<std::string> args;
};

// What the read-only rules (sqlguard.h) found of one statement's tree.
struct ReadOnlyVerdict {
  // "read-only: <kind> is not allowed" or "read-only: cannot check this
  // statement: <reason>".
  std::optional<base::Error> refusal;
  // Statements prepared before this text that it executes.
  std::vector<std::string> executes;
  // What the server plans to judge what the statement reaches: the
  // statement itself (planWhole), or `planned` (the query inside EXPLAIN or
  // COPY, or a query reading the table COPY reads), or nothing.
  bool planWhole = false;
  std::string planned;
  // Where `planned` lies in the statement's text; npos when it was made up.
  size_t plannedAt = std::string::npos;
  // Set when what is planned is an EXECUTE.
  std::optional<ExecuteCall> execute;
  // A PREPARE: nothing is planned, but its constants are read when the
  // server parses it.
  bool constantsOnly = false;
  // The types it names with a modifier, each as a quoted, qualified name
  // without the modifier (other than the server's own in pg_catalog): the
  // server calls their modifier input functions when it parses the
  // statement, so those are judged before anything is sent.
  std::vector<std::string> modifiedTypes;
};

// One top-level statement of the text.
struct Statement {
  // Its byte range in the text: comments and white space before it
  // included, the terminating semicolon not.
  size_t offset = 0;
  size_t length = 0;
  // The parser's node kind ("SelectStmt", "DeleteStmt", ...).
  std::string kind;
  WriteClass writes = WriteClass::None;
  // COMMIT, END, ROLLBACK (not ROLLBACK TO), PREPARE TRANSACTION and the like.
  bool endsTransaction = false;
  // DDL (CREATE, ALTER, DROP, renames, SELECT INTO, IMPORT FOREIGN SCHEMA,
  // COMMENT ON) and DO and CALL, whose bodies may hold DDL.
  bool changesSchema = false;
  ReadOnlyVerdict readOnly;
  // A query of one table named in its FROM and nothing else: the table as
  // the query names it (schema as written, or empty, and name).
  std::optional<std::pair<std::string, std::string>> table;
  // Such a query, moreover, without joins, subqueries, CTEs, set
  // operations, grouping, aggregates or window functions, DISTINCT, row
  // locks, table functions, sampling or function calls: whenever the
  // planner did not prove it empty it scans its table exactly once.
  bool readsTableOnce = false;
  // The encoding other than UTF8 that the statement may switch
  // client_encoding to, as written (ClientEncodingChange, settings.h).
  std::optional<std::string> clientEncoding;

  std::string_view Text(std::string_view sql) const { return sql.substr(offset, length); }
  // The text trimmed of white space at both ends (comments kept).
  std::string_view Trimmed(std::string_view sql) const;
};

struct Plan {
  std::vector<Statement> statements;
  // The parser's error ("syntax error at or near ...", nested too deeply, a
  // NUL byte): the plan then holds no statements.
  std::optional<base::Error> error;
  // Set when the text is one query that may be read through COPY.
  std::optional<CopyPath> copy;
  // Whether the statements carry the read-only rules' verdicts
  // (PlanOptions::readOnly).
  bool judgedReadOnly = false;

  bool Parsed() const { return !error; }
  // The most severe class over the statements; Write for a text that does
  // not parse (nothing is known of it).
  WriteClass Writes() const;
  // Whether any statement changes the schema.
  bool ChangesSchema() const;
};

struct PlanOptions {
  // The read-only rules' verdicts (Statement::readOnly); left empty
  // otherwise. Such a plan is `limited`.
  bool readOnly = true;
  // The COPY way (Plan::copy); only looked for in texts up to this many
  // bytes (a script, a generated statement goes the ordinary way).
  size_t copyUpTo = 1 << 20;
  // Only the COPY way: the parse stops at a second statement, and the plan
  // holds no more than the first statement's range and kind.
  bool copyOnly = false;
  // The plan holds at most 100,000 statements of at most 400,000 tokens
  // each, so that making it takes a bounded amount of memory: a longer text
  // fails ("the text holds more than 100000 statements", "too large (more
  // than 400000 tokens)") as soon as its parse gets there, before the rest
  // is parsed.
  bool limited = false;
};

// Parses the text once, one statement at a time (no more than one tree is
// held at once), and plans every statement.
Plan PlanText(std::string_view sql, const PlanOptions& options = {});

// The plan's COPY way of its text, unless `key` names the primary key of the
// one table the query reads and the query pins every column of it: such a
// lookup of one row goes row by row. key gets the schema (as written, or
// empty) and the table name and gives the key's columns, or null.
using KeyLookup = std::function<const std::vector<std::string>*(const std::string&, const std::string&)>;
std::optional<CopyPlan> CopyPlanOf(const Plan& plan, const KeyLookup& key);

// The table that a statement that is one query of one table reads, as the
// query names it (schema as written, or empty, and name); nothing for any
// other statement.
std::optional<std::pair<std::string, std::string>> QueryTable(std::string_view statement);

// The statements' texts, trimmed, in order: which statement a result of the
// text sent whole belongs to. Empty for a text that does not parse.
std::vector<std::string> StatementTexts(std::string_view sql);

// Whether an EXPLAIN statement's text runs the statement it explains
// (ANALYZE); false for any other text.
bool ExplainRuns(std::string_view statement);

// The read-only rules' verdict on the statement an EXECUTE runs, prepared
// before this text as `text` (an SQL PREPARE of that name, or the statement
// itself when it was prepared through the protocol): only its kind is
// judged. The refusal, or none.
std::optional<base::Error> JudgePrepared(const std::string& name, const std::string& text);

// The PREPARE that made the statement prepared as `name`, from the text
// the server keeps of it (an SQL PREPARE of that name among the statements
// of the text, or, for one prepared through the protocol, the statement
// itself, given its parameter types as types); nullopt when none is found.
std::optional<std::string> PreparedStatementText(const std::string& name, const std::string& text,
                                                 const std::vector<std::string>& types);

// Where the bytes of a text made from another came from: each piece
// starts at `made` in the made text and at `from` in the other; a byte
// maps to its piece's start in the other plus its distance into the piece.
struct TextOrigin {
  struct Piece {
    size_t made = 0, from = 0;
  };
  std::vector<Piece> pieces;
  size_t From(size_t made) const;
};

// A PREPARE named quelt_constants of one statement (a query, a DECLARE's
// query, or a PREPARE renamed), to learn what the server resolves for it
// without reading its string constants: each is put as a parameter
// (numbered after the statement's own, in order of the text), whose type
// the server infers without reading anything; a typed literal of a type
// not the server's own (`mytype 'x'`) as CAST($n AS mytype). Constants
// whose index (among the text's string constants, in order) is in `kept`,
// or all with keepAll, stay as they are. An error when the parser rejects
// the text.
struct ConstantParams {
  std::string text;
  // The parameter number of the first constant put as one, and for each
  // such parameter in order, the constant's index.
  size_t firstParam = 1;
  std::vector<size_t> constants;
  // Where text's bytes lie in the statement given.
  TextOrigin origin;
};
base::Result<ConstantParams> ConstantsAsParameters(std::string_view text, const std::set<size_t>& kept = {},
                                                   bool keepAll = false);

}  // namespace quelt::db::sql
