#include "db/session/edits.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/quote.h"
#include "db/pg/handles.h"
#include "db/pg/io.h"
#include "db/pg/pipeline.h"
#include "db/pg/sqltext.h"

namespace quelt::db {
namespace {

namespace json = boost::json;

constexpr Oid kOidType = 26;  // the server's oid type, for the relation parameter
constexpr Oid kFirstUserOid = 16384;  // objects below it are the system's own

base::Result<std::string> StringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::Failf("{} must be a string", key);
  return std::string(v->get_string());
}

base::Result<std::vector<Cell>> CellsField(const json::object& o, std::string_view key) {
  std::vector<Cell> out;
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return base::Failf("{} must be a list of cells", key);
  for (const json::value& item : v->get_array()) {
    if (!item.is_object()) return base::Failf("{} must be a list of cells", key);
    const json::object& c = item.get_object();
    Cell cell;
    auto column = StringField(c, "column");
    if (!column) return base::Wrap(key, column.error());
    cell.column = *column;
    if (const json::value* val = c.if_contains("value"); val && !val->is_null()) {
      if (!val->is_string()) return base::Failf("{}: value must be a string or null", key);
      cell.value = std::string(val->get_string());
    }
    out.push_back(std::move(cell));
  }
  return out;
}

json::array CellsToJSON(const std::vector<Cell>& cells) {
  json::array a;
  for (const auto& c : cells) {
    json::object o;
    o["column"] = c.column;
    if (c.value) o["value"] = *c.value;
    else o["value"] = nullptr;
    a.push_back(std::move(o));
  }
  return a;
}

// Runs a statement whose outcome does not matter (rollback, release).
void ExecQuietly(const base::Context& ctx, pg::Conn& c, const char* sql) { (void)Exec(ctx, c, sql); }

}  // namespace

base::Result<MutateRequest> MutateRequestFromJSON(const json::value& v) {
  if (!v.is_object()) return base::Fail("edit must be a JSON object");
  const json::object& o = v.get_object();
  MutateRequest r;
  for (auto [key, field] : {std::pair{"schema", &r.schema}, std::pair{"table", &r.table},
                            std::pair{"type", &r.type}, std::pair{"resultId", &r.resultId}}) {
    auto s = StringField(o, key);
    if (!s) return base::Fail(s.error());
    *field = std::move(*s);
  }
  auto set = CellsField(o, "set");
  if (!set) return base::Fail(set.error());
  r.set = std::move(*set);
  auto where = CellsField(o, "where");
  if (!where) return base::Fail(where.error());
  r.where = std::move(*where);
  if (const json::value* row = o.if_contains("row"); row && !row->is_null()) {
    if (row->is_int64()) r.row = row->get_int64();
    else if (row->is_uint64() && row->get_uint64() <= static_cast<uint64_t>(INT64_MAX))
      r.row = static_cast<int64_t>(row->get_uint64());
    else if (row->is_double() && row->get_double() == static_cast<double>(static_cast<int64_t>(row->get_double())))
      r.row = static_cast<int64_t>(row->get_double());
    else return base::Fail("row must be an integer");
  }
  // PostgreSQL text cannot hold a NUL: refuse the edit rather than store a
  // value cut at it.
  if (auto st = CheckNoNul(r.schema, "schema name"); !st) return base::Fail(st.error());
  if (auto st = CheckNoNul(r.table, "table name"); !st) return base::Fail(st.error());
  for (const auto* cells : {&r.set, &r.where})
    for (const Cell& c : *cells) {
      if (auto st = CheckNoNul(c.column, "column name"); !st) return base::Fail(st.error());
      if (c.value)
        if (auto st = CheckNoNul(*c.value, fmt::format("value of column {}", base::Quote(c.column))); !st)
          return base::Fail(st.error());
    }
  return r;
}

json::object MutateRequestToJSON(const MutateRequest& r) {
  json::object o;
  o["schema"] = r.schema;
  o["table"] = r.table;
  o["type"] = r.type;
  o["set"] = CellsToJSON(r.set);
  o["where"] = CellsToJSON(r.where);
  if (!r.resultId.empty()) o["resultId"] = r.resultId;
  if (r.row) o["row"] = *r.row;
  return o;
}

std::vector<FieldDesc> FieldDescsOf(const PGresult* r) {
  std::vector<FieldDesc> out;
  int n = PQnfields(r);
  out.reserve(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j)
    out.push_back(FieldDesc{PQfname(r, j), PQftable(r, j), PQftablecol(r, j)});
  return out;
}

namespace {

}  // namespace

Oid EditTableOf(const std::vector<FieldDesc>& fields) {
  Oid table = 0;
  for (const auto& f : fields) {
    if (f.tableOid == 0) continue;
    if (table == 0) table = f.tableOid;
    else if (f.tableOid != table) return 0;
  }
  return table;
}

bool IsEditCandidate(const std::vector<FieldDesc>& fields) { return EditTableOf(fields) != 0; }

namespace {

// The relation's names and kind, its live columns, its primary key and
// whether the key is shown exactly, in one statement: each part is the
// query it would be on its own, tagged by the first column, so that the
// key's columns keep the order that query gives. The flag says whether
// reads of the relation can hide in its plan (rows of inheritance children,
// row security policies); a column's attgenerated says whether it is
// computed (a stored generated column takes no value).
// indkey also lists the INCLUDE columns of the index after its indnkeyatts
// key columns; only the key columns identify a row.
constexpr const char* kKeyColumns =
    "from pg_catalog.pg_index i "
    "join pg_catalog.pg_attribute a on a.attrelid OPERATOR(pg_catalog.=) i.indrelid "
    "and a.attnum OPERATOR(pg_catalog.=) any((i.indkey::pg_catalog.int2[])[0:i.indnkeyatts OPERATOR(pg_catalog.-) 1]) "
    "where i.indrelid OPERATOR(pg_catalog.=) $1 and i.indisprimary";

// The fingerprint of the relation $1's answer (see RelationStatement): the
// versions (xmin) of its pg_class row and of its pg_attribute and pg_index
// rows, its schema's name, and the settings that decide whether a key's
// text is exact. Only the versions are read of the rows, so that a lookup
// whose answer is kept costs the server little more than the three index
// probes.
constexpr const char* kFingerprint =
    "select pg_catalog.concat_ws(' ', c.xmin, c.relnamespace::pg_catalog.regnamespace, "
    "array(select a.xmin from pg_catalog.pg_attribute a where a.attrelid OPERATOR(pg_catalog.=) c.oid "
    "and a.attnum OPERATOR(pg_catalog.>) 0::pg_catalog.int2), "
    "array(select i.xmin from pg_catalog.pg_index i where i.indrelid OPERATOR(pg_catalog.=) c.oid), "
    "pg_catalog.current_setting('extra_float_digits'), pg_catalog.current_setting('DateStyle'), "
    "pg_catalog.current_setting('IntervalStyle')) "
    "from pg_catalog.pg_class c where c.oid OPERATOR(pg_catalog.=) $1";

// $1 the relation, $2 the fingerprint of the answer kept for it ('' when
// none): the fingerprint (tagged 4), then the answer's rows unless the
// fingerprint is $2. A key column's row (tagged 2) gives its type: a type
// of the system's own is one no DDL changes, so only then does the
// fingerprint cover everything the exactness of the key depends on, and
// only a type whose text is exact under every setting (ExactEverywhere)
// spares the check of InexactKeySql.
const std::string& RelationSql() {
  static const std::string kSql =
      std::string("with f(fp) as (") + kFingerprint +
      ") select 4, f.fp, null, null, null from f union all select q.* from (" +
      std::string(
          "select 0, n.nspname::pg_catalog.text, c.relname::pg_catalog.text, c.relkind::pg_catalog.text, "
          "(c.relhassubclass or c.relrowsecurity)::pg_catalog.text from pg_catalog.pg_class c "
          "join pg_catalog.pg_namespace n on n.oid OPERATOR(pg_catalog.=) c.relnamespace "
          "where c.oid OPERATOR(pg_catalog.=) $1 "
          "union all "
          "select 1, attnum::pg_catalog.text, attname::pg_catalog.text, attgenerated::pg_catalog.text, null "
          "from pg_catalog.pg_attribute "
          "where attrelid OPERATOR(pg_catalog.=) $1 and attnum OPERATOR(pg_catalog.>) 0 and not attisdropped "
          "union all "
          "select 2, a.attnum::pg_catalog.text, null, a.atttypid::pg_catalog.text, null ") +
      kKeyColumns + ") q where (select f.fp from f) OPERATOR(pg_catalog.<>) $2";
  return kSql;
}

// The fingerprint of kFingerprint followed by the server's start: what an
// answer kept across connections is kept under, so that it outlives neither
// a restart nor another server at the same address. No row when the
// relation $1 is gone.
const std::string& SharedFingerprint() {
  static const std::string kSql =
      std::string("select f0.fp OPERATOR(pg_catalog.||) ' @' OPERATOR(pg_catalog.||) "
                  "pg_catalog.pg_postmaster_start_time()::pg_catalog.text from (") +
      kFingerprint + ") f0(fp)";
  return kSql;
}

// RelationSql with the shared fingerprint: $1 the relation, $2 ''.
const std::string& SharedRelationSql() {
  static const std::string kSql = [] {
    std::string sql = RelationSql();
    const std::string plain = std::string("with f(fp) as (") + kFingerprint + ")";
    sql.replace(0, plain.size(), "with f(fp) as (" + SharedFingerprint() + ")");
    return sql;
  }();
  return kSql;
}

// The shared fingerprint alone, in the relation statement's shape (one row
// tagged 4): $1 the relation. Its planning is a fraction of the whole
// statement's, which a one-off connection cannot keep prepared.
const std::string& SharedFingerprintSql() {
  static const std::string kSql = "select 4, f.fp from (" + SharedFingerprint() + ") f(fp)";
  return kSql;
}

// $1 the relation: a row when a key column is shown inexactly under the
// settings the result was made with (its text may name another row,
// whatever the settings are by the time of an edit).
const std::string& InexactKeySql() {
  static const std::string kSql =
      "select x.num from (" +
      InexactColumnsSql(std::string("select a.attnum, a.attname::pg_catalog.text, a.atttypid ") + kKeyColumns) +
      ") x limit 1";
  return kSql;
}

// Whether a column of the type with this oid shows its value exactly
// under every setting: base types of the system's own, none of which is a
// domain, array, range or composite, and none of the types InexactColumnsSql
// names. A key of other types is checked on the server.
bool ExactEverywhere(Oid type) {
  switch (type) {
    case 16:    // bool
    case 18:    // char
    case 19:    // name
    case 20:    // int8
    case 21:    // int2
    case 23:    // int4
    case 25:    // text
    case 26:    // oid
    case 1042:  // bpchar
    case 1043:  // varchar
    case 1700:  // numeric
    case 2950:  // uuid
      return true;
    default:
      return false;
  }
}

constexpr Oid kTextType = 25;
const std::vector<Oid> kRelationTypes = {kOidType, kTextType};

// One statement's reply read to its end: its rows, or the SQLSTATE of its
// failure (empty when the client failed: cancelled, or the connection broke).
struct Reply {
  PgResult rows;
  bool ok = false;
  std::string code;
};

Reply ReadReplyOf(const base::Context& ctx, pg::Conn& c) {
  Reply out;
  bool failed = false;
  for (;;) {
    auto r = NextResult(ctx, c);
    if (!r) return Reply{};
    if (!*r) break;
    ExecStatusType st = PQresultStatus(r->get());
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      out.rows = std::move(*r);
    } else if (!failed) {
      failed = true;
      const char* code = PQresultErrorField(r->get(), PG_DIAG_SQLSTATE);
      out.code = code ? code : "";
    }
  }
  out.ok = !failed && out.rows;
  return out;
}

}  // namespace

bool SendRelationQuery(pg::Conn& c, RelationRows& rows, const SharedAnswers& shared) {
  const std::string oid = std::to_string(rows.table);
  const char* values[2] = {oid.c_str(), ""};
  rows.full = !shared.answers->For(shared.server, rows.table);
  const int sent = rows.full ? PQsendQueryParams(c, SharedRelationSql().c_str(), 2, kRelationTypes.data(), values,
                                                 nullptr, nullptr, 0)
                             : PQsendQueryParams(c, SharedFingerprintSql().c_str(), 1, &kOidType, values, nullptr,
                                                 nullptr, 0);
  if (sent != 1) return false;
  NoteQueued(c);
  return true;
}

std::optional<RelationStatement::Known> SharedRelationAnswers::For(std::string_view server, Oid table) const {
  std::lock_guard lk(mu_);
  auto it = known_.find(Key(server, table));
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void SharedRelationAnswers::Keep(std::string_view server, Oid table, RelationStatement::Known k) {
  constexpr size_t kMaxAnswers = 256;
  std::string key = Key(server, table);
  std::lock_guard lk(mu_);
  if (known_.size() >= kMaxAnswers && !known_.contains(key)) known_.clear();
  known_[std::move(key)] = std::move(k);
}

void SharedRelationAnswers::Forget(std::string_view server, Oid table) {
  std::lock_guard lk(mu_);
  known_.erase(Key(server, table));
}

std::string SharedRelationAnswers::Key(std::string_view server, Oid table) {
  std::string k(server);
  k += '\0';
  k += std::to_string(table);
  return k;
}

// Texts up to this long are kept, this many at most: a few KiB per connection.
constexpr size_t kMaxGuessedText = 1024;
constexpr size_t kMaxGuessedTexts = 16;

// A guess is kept by the text's shape: a lookup by another key shares it.
bool ReadRelationRows(const base::Context& ctx, pg::Conn& c, RelationRows& rows) {
  auto reply = ReadPipelined(ctx, c);
  if (!reply) return false;
  rows.rows = std::move(reply->rows);
  rows.code = std::move(reply->code);
  return true;
}

Oid RelationStatement::LastTable(std::string_view sql) const {
  if (sql.size() > kMaxGuessedText) return 0;
  auto it = tables_.find(ShapeHash(sql));
  return it == tables_.end() ? 0 : it->second;
}

void RelationStatement::NoteTable(std::string_view sql, Oid table) {
  if (sql.size() > kMaxGuessedText) return;
  const uint64_t shape = ShapeHash(sql);
  if (table == 0) {
    if (auto it = tables_.find(shape); it != tables_.end()) tables_.erase(it);
    return;
  }
  if (auto it = tables_.find(shape); it != tables_.end()) {
    it->second = table;
    return;
  }
  if (tables_.size() >= kMaxGuessedTexts) tables_.clear();
  tables_.emplace(shape, table);
}

void RelationStatement::NoteRun(std::string_view sql) {
  if (name_.empty()) return;
  auto has = [&](std::string_view word) {
    auto it = std::search(sql.begin(), sql.end(), word.begin(), word.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != sql.end();
  };
  if (has("prepare") || has("deallocate") || has("discard")) {
    stale_ = std::move(name_);
    name_.clear();
  }
}

const RelationStatement::Known* RelationStatement::KnownFor(Oid table) const {
  auto it = known_.find(table);
  return it == known_.end() ? nullptr : &it->second;
}

void RelationStatement::Keep(Oid table, std::string fingerprint, RelationFacts facts) {
  constexpr size_t kMaxKnown = 64;  // relations per connection
  if (known_.size() >= kMaxKnown && !known_.contains(table)) known_.clear();
  known_[table] = Known{std::move(fingerprint), std::move(facts)};
}

bool RelationStatement::SendFor(pg::Conn& c, Oid table) const {
  if (!Ready()) return false;
  const std::string oid = std::to_string(table);
  const Known* known = KnownFor(table);
  const char* values[2] = {oid.c_str(), known ? known->fingerprint.c_str() : ""};
  if (PQsendQueryPrepared(c, name_.c_str(), 2, values, nullptr, nullptr, 0) != 1) return false;
  NoteQueued(c);
  return true;
}

// How the relation's rows were asked through a connection's prepared
// statement: given, or to be asked unprepared (fallBack), or not to be had.
struct RelationStatementUse {
  struct Outcome {
    std::optional<PgResult> rows;
    bool fallBack = false;
  };

  static Outcome Run(RelationStatement& s, const base::Context& ctx, pg::Conn& c, const std::string& oid,
                     const std::string& fingerprint) {
    Outcome out;
    // Only outside a transaction: a failure here aborts nothing.
    if (PQtransactionStatus(c) != PQTRANS_IDLE) {
      out.fallBack = true;
      return out;
    }
    if (s.name_.empty()) {
      if (!s.stale_.empty()) {
        // Ours or the user's by now; either way no longer trusted.
        (void)Exec(ctx, c, "deallocate " + s.stale_);
        s.stale_.clear();
      }
      std::string name = fmt::format("quelt_editable_relation_{}", ++s.generation_);
      if (PQsendPrepare(c, name.c_str(), RelationSql().c_str(), 2, kRelationTypes.data()) != 1) return out;
      NoteQueued(c);
      Reply p = ReadReplyOf(ctx, c);
      // A server's refusal (the name taken): unprepared this once, the next
      // run tries the next name.
      out.fallBack = !p.ok && !p.code.empty();
      if (!p.ok) return out;
      s.name_ = std::move(name);
    }
    const char* values[2] = {oid.c_str(), fingerprint.c_str()};
    if (PQsendQueryPrepared(c, s.name_.c_str(), 2, values, nullptr, nullptr, 0) != 1) return out;
    NoteQueued(c);
    Reply r = ReadReplyOf(ctx, c);
    if (r.ok) {
      out.rows = std::move(r.rows);
    } else if (r.code == "26000") {
      // invalid_sql_statement_name: deallocated since; prepared again next time.
      s.name_.clear();
      out.fallBack = true;
    }
    return out;
  }

  // The rows of a reply read ahead; a reply that found the statement gone
  // (invalid_sql_statement_name) has it prepared again by the next use.
  static PgResult Take(RelationStatement* s, RelationRows& ahead) {
    if (!ahead.rows && ahead.code == "26000" && s) s->name_.clear();
    return std::move(ahead.rows);
  }
};

namespace {

// One reply of the relation statement, read: the facts when it named the
// relation, and its fingerprint.
struct ParsedRelation {
  RelationFacts rel;
  bool named = false;
  bool keepable = true;     // every key column's type is the system's own
  bool checkExact = false;  // a key column's type may show it inexactly
  std::string fingerprint;
};

ParsedRelation ParseRelation(const PGresult* res) {
  ParsedRelation p;
  RelationFacts& rel = p.rel;
  for (int i = 0; i < PQntuples(res); ++i) {
    const std::string_view part = PQgetvalue(res, i, 0);
    if (part == "4") {
      p.fingerprint = PQgetvalue(res, i, 1);
    } else if (part == "0" && !p.named) {
      p.named = true;
      rel.schema = PQgetvalue(res, i, 1);
      rel.table = PQgetvalue(res, i, 2);
      rel.relkind = PQgetvalue(res, i, 3)[0];
      rel.hidden = std::string_view(PQgetvalue(res, i, 4)) != "false";
    } else if (part == "1") {
      if (PQgetisnull(res, i, 1) || PQgetisnull(res, i, 2)) continue;
      const int num = std::atoi(PQgetvalue(res, i, 1));
      rel.columns[num] = PQgetvalue(res, i, 2);
      if (!PQgetisnull(res, i, 3) && *PQgetvalue(res, i, 3) != '\0') rel.generated.insert(num);
    } else if (part == "2") {
      rel.pk.push_back(std::atoi(PQgetvalue(res, i, 1)));
      const Oid type = static_cast<Oid>(std::strtoul(PQgetvalue(res, i, 3), nullptr, 10));
      if (type >= kFirstUserOid) p.keepable = false;
      if (!ExactEverywhere(type)) p.checkExact = true;
    }
  }
  return p;
}

// Whether a key column of a named relation shows inexactly (InexactKeySql,
// asked only when a key type may); false when that could not be asked.
bool CheckExactKey(const base::Context& ctx, pg::Conn& c, const std::string& oid, ParsedRelation& p) {
  if (!p.checkExact || p.rel.pk.empty()) return true;
  auto r = Exec(ctx, c, InexactKeySql(), Params{oid}, {kOidType});
  if (!r) return false;
  p.rel.inexactKey = PQntuples(r->get()) > 0;
  return true;
}

// The relation's facts on a one-off connection, by an answer kept across
// the server's connections when its fingerprint (asked alone, or read
// ahead) still stands, else read in full and kept.
const RelationFacts* ReadSharedRelation(const base::Context& ctx, pg::Conn& c, Oid table,
                                        const SharedAnswers& shared, RelationRows* ahead, RelationFacts& read) {
  const std::string oid = std::to_string(table);
  const auto known = shared.answers->For(shared.server, table);
  PgResult rows;
  bool full = true;
  if (ahead && ahead->table == table) {
    rows = std::move(ahead->rows);
    full = ahead->full;
  }
  if (!rows) {
    full = !known;
    auto r = known ? Exec(ctx, c, SharedFingerprintSql(), Params{oid}, {kOidType})
                   : Exec(ctx, c, SharedRelationSql(), Params{oid, ""}, kRelationTypes);
    if (!r) return nullptr;
    rows = std::move(*r);
  }
  ParsedRelation p = ParseRelation(rows.get());
  if (!p.named && !full) {
    if (known && !p.fingerprint.empty() && p.fingerprint == known->fingerprint) {
      read = known->facts;
      return &read;
    }
    // The relation changed (or is gone): its catalogue rows in full.
    auto r = Exec(ctx, c, SharedRelationSql(), Params{oid, ""}, kRelationTypes);
    if (!r) return nullptr;
    p = ParseRelation(r->get());
  }
  if (!p.named) {
    shared.answers->Forget(shared.server, table);
    return nullptr;
  }
  if (!CheckExactKey(ctx, c, oid, p)) return nullptr;
  if (p.keepable && !p.fingerprint.empty() && PQtransactionStatus(c) == PQTRANS_IDLE)
    shared.answers->Keep(shared.server, table, RelationStatement::Known{p.fingerprint, p.rel});
  read = std::move(p.rel);
  return &read;
}

// The relation's facts: the kept ones, or those read into `read`; null
// when they could not be had.
const RelationFacts* ReadRelation(const base::Context& ctx, pg::Conn& c, Oid table, RelationStatement* prepared,
                                  RelationRows* ahead, RelationFacts& read) {
  const std::string oid = std::to_string(table);
  // A reply read ahead was asked with this same fingerprint: nothing ran on
  // the connection in between.
  const RelationStatement::Known* known = prepared ? prepared->KnownFor(table) : nullptr;
  const std::string asked = known ? known->fingerprint : std::string();
  PgResult rows;
  if (ahead && ahead->table == table) rows = RelationStatementUse::Take(prepared, *ahead);
  if (!rows && prepared) {
    auto got = RelationStatementUse::Run(*prepared, ctx, c, oid, asked);
    if (got.rows) rows = std::move(*got.rows);
    else if (!got.fallBack) return nullptr;
  }
  if (!rows) {
    auto r = Exec(ctx, c, RelationSql(), Params{oid, asked}, kRelationTypes);
    if (!r) return nullptr;
    rows = std::move(*r);
  }
  ParsedRelation p = ParseRelation(rows.get());
  if (!p.named) {
    // The fingerprint of the answer kept: it stands.
    if (known && !p.fingerprint.empty() && p.fingerprint == known->fingerprint) return &known->facts;
    if (prepared) prepared->Forget(table);
    return nullptr;
  }
  if (!CheckExactKey(ctx, c, oid, p)) return nullptr;
  // An answer kept before stays right for its own fingerprint (the user's
  // transaction may yet roll back to it).
  if (prepared) {
    prepared->CountFullAnswer();
    if (p.keepable && !p.fingerprint.empty() && PQtransactionStatus(c) == PQTRANS_IDLE)
      prepared->Keep(table, std::move(p.fingerprint), p.rel);
  }
  read = std::move(p.rel);
  return &read;
}

}  // namespace

std::optional<EditableInfo> ResolveEditableInfo(const base::Context& ctx, pg::Conn& c,
                                                const std::vector<FieldDesc>& fields,
                                                std::string_view statement, bool settled,
                                                RelationStatement* prepared, std::optional<bool> readsTableOnce,
                                                RelationRows* ahead, const SharedAnswers* shared) {
  if (statement.empty()) return std::nullopt;
  const Oid table = EditTableOf(fields);
  if (table == 0) return std::nullopt;
  // In a failed transaction nothing can be asked of the catalogue.
  if (PQtransactionStatus(c) == PQTRANS_INERROR) return std::nullopt;
  RelationFacts read;
  const RelationFacts* rel = shared && shared->answers ? ReadSharedRelation(ctx, c, table, *shared, ahead, read)
                                                       : ReadRelation(ctx, c, table, prepared, ahead, read);
  if (!rel || rel->pk.empty() || rel->inexactKey) return std::nullopt;
  EditableInfo info;
  info.schema = rel->schema;
  info.table = rel->table;

  std::map<int, std::string> selected;
  info.editable.reserve(fields.size());
  for (const auto& f : fields) {
    bool ok = false;
    if (f.tableOid == table && f.attnum != 0) {
      auto it = rel->columns.find(f.attnum);
      if (it != rel->columns.end() && it->second == f.name) {
        // A generated column still identifies the row, but takes no value.
        ok = !rel->generated.contains(f.attnum);
        selected[f.attnum] = f.name;
      }
    }
    info.editable.push_back(ok);
  }
  for (int key : rel->pk) {
    auto it = selected.find(key);
    if (it == selected.end()) return std::nullopt;
    info.pk.push_back(it->second);
  }
  // Last, since it can be dear: how often the statement reads the table.
  // A plain table read by a query of it alone, which gave rows, was read
  // once (ReadsTableOnceByTree); anything else has its statement planned.
  const bool once = settled && rel->relkind == 'r' && !rel->hidden &&
                    (readsTableOnce ? *readsTableOnce : ReadsTableOnceByTree(statement));
  if (!once && !ReadsRelationOnce(ctx, c, statement, table, info.schema, info.table, rel->relkind))
    return std::nullopt;
  return info;
}

base::Result<std::string> QuoteIdent(PGconn* c, std::string_view name) {
  std::string clean;
  clean.reserve(name.size());
  for (char ch : name)
    if (ch != '\0') clean.push_back(ch);
  if (c) {
    char* q = PQescapeIdentifier(c, clean.data(), clean.size());
    if (!q) return base::Fail(ConnErrorText(c));
    std::string out(q);
    PQfreemem(q);
    return out;
  }
  std::string out = "\"";
  for (char ch : clean) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

void WriteWhere(std::string& out, const std::vector<Cell>& where,
                const std::function<std::string(const std::optional<std::string>&, Oid)>& arg,
                const std::vector<KeyCompare>& compare) {
  static const KeyCompare kDefault;
  out += " where ";
  for (size_t i = 0; i < where.size(); ++i) {
    if (i > 0) out += " and ";
    const KeyCompare& how = i < compare.size() ? compare[i] : kDefault;
    if (where[i].value) out += fmt::format("{} {} {}", where[i].column, how.op, arg(where[i].value, how.type));
    else out += fmt::format("{} is null", where[i].column);
  }
}

base::Result<BuiltMutation> BuildMutation(PGconn* c, std::string_view schema, std::string_view table,
                                          std::string_view type, const std::vector<Cell>& set,
                                          const std::vector<Cell>& where, const std::vector<KeyCompare>& compare) {
  if (schema.empty() || table.empty()) return base::Fail("schema and table are required");
  if (type == "delete") {
    if (where.empty()) return base::Fail("delete needs where");
  } else if (type == "insert") {
    if (set.empty()) return base::Fail("insert needs values");
  } else if (type == "update") {
    if (set.empty() || where.empty()) return base::Fail("update needs set and where");
  } else {
    return base::Failf("unknown mutation type {}", base::Quote(type));
  }

  auto qs = QuoteIdent(c, schema);
  if (!qs) return base::Fail(qs.error());
  auto qt = QuoteIdent(c, table);
  if (!qt) return base::Fail(qt.error());
  const std::string target = *qs + "." + *qt;

  // Cells with their column names quoted, so that WriteWhere and the set
  // list only join texts.
  auto quoted = [&](const std::vector<Cell>& cells) -> base::Result<std::vector<Cell>> {
    std::vector<Cell> out;
    out.reserve(cells.size());
    for (const auto& cell : cells) {
      auto q = QuoteIdent(c, cell.column);
      if (!q) return base::Fail(q.error());
      out.push_back(Cell{*q, cell.value});
    }
    return out;
  };

  BuiltMutation m;
  auto arg = [&m](const std::optional<std::string>& v, Oid t = 0) {
    m.params.push_back(v);
    m.types.push_back(t);
    return fmt::format("${}", m.params.size());
  };

  if (type == "delete") {
    auto w = quoted(where);
    if (!w) return base::Fail(w.error());
    m.sql = "delete from " + target;
    WriteWhere(m.sql, *w, arg, compare);
  } else if (type == "insert") {
    auto s = quoted(set);
    if (!s) return base::Fail(s.error());
    std::string cols, vals;
    for (size_t i = 0; i < s->size(); ++i) {
      if (i > 0) { cols += ", "; vals += ", "; }
      cols += (*s)[i].column;
      vals += arg((*s)[i].value);
    }
    m.sql = fmt::format("insert into {} ({}) values ({})", target, cols, vals);
  } else {
    auto s = quoted(set);
    if (!s) return base::Fail(s.error());
    auto w = quoted(where);
    if (!w) return base::Fail(w.error());
    m.sql = "update " + target + " set ";
    for (size_t i = 0; i < s->size(); ++i) {
      if (i > 0) m.sql += ", ";
      m.sql += (*s)[i].column + " = " + arg((*s)[i].value);
    }
    WriteWhere(m.sql, *w, arg, compare);
  }
  return m;
}

base::Result<int64_t> MutateOnConn(const base::Context& ctx, pg::Conn& c, std::string_view schema,
                                   std::string_view table, std::string_view type, const std::vector<Cell>& set,
                                   const std::vector<Cell>& where) {
  if (auto m = BuildMutation(c, schema, table, type, set, where); !m) return base::Fail(m.error());
  const bool guarded = type != "insert";

  // A statement that matches several rows is only known to have done so
  // after it ran; it runs where it can still be undone. In an open
  // transaction of the user a savepoint does that without touching the
  // transaction; outside one, the edit gets a transaction of its own. In a
  // failed transaction the statement is refused anyway.
  enum class Wrap { None, Savepoint, Transaction } wrap = Wrap::None;
  if (guarded) {
    switch (PQtransactionStatus(c)) {
      case PQTRANS_IDLE: wrap = Wrap::Transaction; break;
      case PQTRANS_INTRANS: wrap = Wrap::Savepoint; break;
      default: break;
    }
  }
  if (wrap == Wrap::Transaction) {
    if (auto b = Exec(ctx, c, "begin"); !b) return base::Fail(b.error());
  } else if (wrap == Wrap::Savepoint) {
    if (auto b = Exec(ctx, c, "savepoint quelt_edit"); !b) return base::Fail(b.error());
  }

  auto undo = [&] {
    if (wrap == Wrap::Transaction) {
      ExecQuietly(ctx, c, "rollback");
    } else if (wrap == Wrap::Savepoint) {
      ExecQuietly(ctx, c, "rollback to savepoint quelt_edit");
      ExecQuietly(ctx, c, "release savepoint quelt_edit");
    }
  };
  // Inside the wrap, so that a check that fails leaves the user's
  // transaction as it was.
  std::vector<KeyCompare> compare;
  if (guarded) {
    if (auto k = CheckKeysExact(ctx, c, schema, table, where); !k) {
      undo();
      return base::Fail(k.error());
    }
    auto how = KeyComparisons(ctx, c, schema, table, where);
    if (!how) {
      undo();
      return base::Fail(how.error());
    }
    compare = std::move(*how);
  }
  auto m = BuildMutation(c, schema, table, type, set, where, compare);
  if (!m) {
    undo();
    return base::Fail(m.error());
  }

  auto r = Exec(ctx, c, m->sql, m->params, m->types);
  if (!r) {
    // Outside the user's transaction, end ours. Inside it, the failed
    // statement leaves the user's transaction failed, as any failed
    // statement there would.
    if (wrap == Wrap::Transaction) ExecQuietly(ctx, c, "rollback");
    return base::Fail(r.error());
  }
  int64_t n = TagCount(PQcmdStatus(r->get()));
  if (guarded && n > 1) {
    undo();
    return base::Failf("refusing to trust this edit: it matched {} rows, not one", n);
  }
  if (wrap == Wrap::Transaction) {
    if (auto e = Exec(ctx, c, "commit"); !e) return base::Fail(e.error());
  } else if (wrap == Wrap::Savepoint) {
    if (auto e = Exec(ctx, c, "release savepoint quelt_edit"); !e) return base::Fail(e.error());
  }
  return n;
}

int64_t TagCount(std::string_view tag) {
  size_t b = tag.size();
  while (b > 0 && tag[b - 1] >= '0' && tag[b - 1] <= '9') --b;
  int64_t n = 0;
  for (size_t i = b; i < tag.size(); ++i) {
    int d = tag[i] - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
    n = n * 10 + d;
  }
  return n;
}

}  // namespace quelt::db
