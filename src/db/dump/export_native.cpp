// The native plain-SQL export: the file, the transaction around the
// catalogue reads, the section order and the row walk.
#include <optional>

#include <fmt/format.h>

#include "db/session/conn.h"
#include "db/dump/export_conn.h"
#include "db/dump/dumper.h"

namespace quelt::db {
namespace {

constexpr size_t kOutBuffer = 1 << 20;

// How the export's session prints values: forms that any session reads
// back as the same value, whatever the database's own settings (ISO dates
// are read so under every DateStyle, the shortest exact float digits,
// intervals in the style the input always takes, bytea in hex, and
// literals in defaults, checks and view bodies as standard strings, which
// the file is read with). Money keeps the database's own lc_monetary: its
// text (currency, fraction digits) says what amount it is, and a database
// that reads that text as another amount refuses the file (MoneyGuard).
constexpr const char* kExportSettings =
    "set local datestyle = 'ISO'; set local intervalstyle = 'postgres'; set local extra_float_digits = 3;"
    " set local bytea_output = 'hex'; set local xmloption = 'content';"
    " set local standard_conforming_strings = on";

// The same settings at the head of the file, for the session that reads
// it (psql or the import), and those the statements rely on: function
// bodies are not checked against objects written after them.
constexpr const char* kFileSettings =
    "set client_encoding = 'UTF8';\n"
    "set standard_conforming_strings = on;\n"
    "set check_function_bodies = false;\n"
    "set xmloption = content;\n"
    "set datestyle = 'ISO';\n"
    "set intervalstyle = 'postgres';\n"
    "set extra_float_digits = 3;\n";

// Where the database holds money (a column of a table, a view or a type
// is money, an array of it or a domain over it): a statement that stops
// the file unless the reading session prints an amount as the source
// did. A money value is stored as a count of the locale's smallest unit,
// so under another lc_monetary (1234 yen read as $12.34) the same text
// would mean another amount, or the same count another amount.
constexpr const char* kMoneyGuard =
    "select pg_catalog.format('do $guard$ begin if (1234567.891::pg_catalog.numeric::pg_catalog.money)::pg_catalog.text"
    " <> %L then raise exception %L, pg_catalog.current_setting(''lc_monetary''); end if; end $guard$;' || chr(10),"
    " (1234567.891::pg_catalog.numeric::pg_catalog.money)::pg_catalog.text,"
    " 'the money values of this file were written under lc_monetary ' || pg_catalog.current_setting('lc_monetary')"
    " || ' and would mean other amounts under lc_monetary %')"
    " where exists (select 1 from pg_catalog.pg_attribute a join pg_catalog.pg_class c on c.oid = a.attrelid"
    " join pg_catalog.pg_namespace n on n.oid = c.relnamespace"
    " left join pg_catalog.pg_type t on t.oid = a.atttypid left join pg_catalog.pg_type e on e.oid = t.typelem"
    " where a.attnum > 0 and not a.attisdropped and c.relkind in ('r', 'p', 'v', 'm', 'c', 'f')"
    " and n.nspname not in ('pg_catalog', 'information_schema') and n.nspname not like 'pg\\_%'"
    " and 'pg_catalog.money'::pg_catalog.regtype in (a.atttypid, t.typelem, t.typbasetype, e.typbasetype))";

// The database name in the header comment: a line feed in it would end the
// comment and turn the rest of the name into SQL that the import runs.
std::string CommentSafe(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) ch = ' ';
  }
  return out;
}

}  // namespace

base::Result<std::string> Ident(pg::Conn& conn, std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    // The server never sends NUL inside a name; a caller's text might.
    std::string part;
    for (char ch : p)
      if (ch != '\0') part += ch;
    char* q = PQescapeIdentifier(conn, part.data(), part.size());
    if (!q) return base::Fail("quote identifier: " + ConnErrorText(conn));
    if (!out.empty()) out += '.';
    out += q;
    PQfreemem(q);
  }
  return out;
}

base::Result<std::string> Dumper::Ident(std::initializer_list<std::string_view> parts) {
  return db::Ident(conn_, parts);
}

std::string Dumper::UserSchema(std::string_view n) {
  return fmt::format("{0}.nspname not in ('pg_catalog', 'information_schema') and {0}.nspname not like 'pg\\_%'", n);
}

std::string Dumper::NotInExtension(std::string_view catalog, std::string_view oid) {
  return fmt::format(
      "not exists (select 1 from pg_catalog.pg_depend xd where xd.classid = '{}'::pg_catalog.regclass"
      " and xd.objid = {} and xd.deptype = 'e')",
      catalog, oid);
}

base::Status Dumper::ForEach(const std::string& sql, int n, const RowFn& fn, const Params& params) {
  int sent;
  if (params.empty()) {
    sent = PQsendQuery(conn_, sql.c_str());
  } else {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    sent = PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0);
  }
  if (!sent) return base::Fail(ConnErrorText(conn_));
  PQsetSingleRowMode(conn_);
  std::optional<base::Error> err;
  std::vector<std::string> row(static_cast<size_t>(n));
  for (;;) {
    auto r = NextResult(ctx_, conn_);
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    const PGresult* res = r->get();
    ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
      // Single-row mode gives one row per result and an empty final one;
      // should the mode not have taken, the rows all come in one result.
      for (int t = 0; t < PQntuples(res) && !err; t++) {
        if (PQnfields(res) < n) {
          err = base::Error(fmt::format("expected {} columns, got {}", n, PQnfields(res)));
          break;
        }
        for (int i = 0; i < n && !err; i++) {
          if (PQgetisnull(res, t, i))
            err = base::Error(fmt::format("unexpected null in column {} ({})", i + 1, PQfname(res, i)));
          else
            row[static_cast<size_t>(i)].assign(PQgetvalue(res, t, i), static_cast<size_t>(PQgetlength(res, t, i)));
        }
        if (err) break;
        if (auto s = fn(row); !s) err = s.error();
      }
    } else if (st != PGRES_COMMAND_OK) {
      if (!err) err = ResultError(conn_, res);
    }
  }
  if (err) return base::Fail(*err);
  return {};
}

base::Result<std::vector<LeftOutObject>> NativeExport(Engine& engine, const base::Context& ctx,
                                                      const std::string& outputPath, const std::string& format,
                                                      bool schemaOnly, bool dataOnly, const config::Connection& c) {
  (void)format;
  if (outputPath.empty()) return base::Fail("an output path is required");
  auto file = OutputFile::Create(outputPath);
  if (!file) return std::unexpected(file.error());
  OutBuffer out(file->Fd(), kOutBuffer);
  std::vector<LeftOutObject> leftOut;
  base::Status st = WithConn(engine, ctx, c, [&](const base::Context& cx, pg::Conn& conn) -> base::Status {
    // One snapshot for the catalogue and all the data: rows written while
    // the export runs cannot leave child rows without their parents. The
    // search path is only pg_catalog, so every name the server prints
    // (types, defaults, view bodies) comes out schema-qualified and means
    // the same thing whatever search path the restoring session has.
    PQsetNoticeReceiver(conn, [](void*, const PGresult*) {}, nullptr);
    if (auto r = ExecSimple(cx, conn,
                            fmt::format("begin isolation level repeatable read read only; "
                                        "set local search_path = pg_catalog; {}",
                                        kExportSettings));
        !r)
      return base::Wrap("begin", r.error());
    Dumper d(cx, conn, out);
    auto section = [](const char* name, base::Status s) -> base::Status {
      if (!s) return base::Wrap(name, s.error());
      return {};
    };
    if (auto s = d.Write(fmt::format("-- Quelt dump of database {}\n-- Restore with Quelt import or psql.\n\n{}",
                                     CommentSafe(c.Database), kFileSettings));
        !s)
      return s;
    if (!dataOnly || !schemaOnly) {
      if (auto s = d.ForEach(kMoneyGuard, 1, [&](const std::vector<std::string>& r) { return d.Write(r[0]); }); !s)
        return base::Wrap("money", s.error());
    }
    std::vector<TableRef> list;
    if (!dataOnly || !schemaOnly) {
      if (!dataOnly)
        if (auto s = section("dependencies", d.LoadGraph()); !s) return s;
      auto l = d.TableList();
      if (!l) return base::Wrap("tables", l.error());
      list = std::move(*l);
    }
    auto data = [&]() -> base::Status {
      if (schemaOnly) return {};
      if (auto s = section("data", d.Data(list)); !s) return s;
      return section("sequence values", d.SequenceValues());
    };
    if (dataOnly) {
      if (auto s = data(); !s) return s;
    } else {
      // The sections in their order, each object kept as a piece; they are
      // written each after what it needs (WriteOrdered), the data between
      // the pieces it needs and those that would stand in its way
      // (constraints, indexes, triggers, row security).
      std::vector<Piece> before, after;
      d.Collect(&before);
      if (auto s = section("schemas", d.Schemas()); !s) return s;
      if (auto s = section("extensions", d.Extensions()); !s) return s;
      if (auto s = section("access methods", d.AccessMethods()); !s) return s;
      if (auto s = section("collations", d.Collations()); !s) return s;
      if (auto s = section("types", d.ShellTypes()); !s) return s;
      if (auto s = section("types", d.BaseTypes()); !s) return s;
      if (auto s = section("types", d.EnumTypes()); !s) return s;
      if (auto s = section("types", d.RangeTypes(false)); !s) return s;
      if (auto s = section("types", d.CompositeTypes()); !s) return s;
      if (auto s = section("domains", d.Domains(false)); !s) return s;
      if (auto s = section("functions", d.Functions(Dumper::kBeforeTables)); !s) return s;
      if (auto s = section("domains", d.Domains(true)); !s) return s;
      if (auto s = section("functions", d.Functions(Dumper::kAfterDomains)); !s) return s;
      if (auto s = section("types", d.RangeTypes(true)); !s) return s;
      if (auto s = section("sequences", d.Sequences()); !s) return s;
      if (auto s = section("tables", d.Tables(list)); !s) return s;
      if (auto s = section("functions", d.Functions(Dumper::kAfterTables)); !s) return s;
      if (auto s = section("sequence owners", d.SequenceOwners()); !s) return s;
      d.Collect(&after);
      if (auto s = section("constraints", d.Constraints()); !s) return s;
      if (auto s = section("indexes", d.Indexes()); !s) return s;
      if (auto s = section("views", d.Views()); !s) return s;
      if (auto s = section("functions", d.Functions(Dumper::kAfterViews)); !s) return s;
      if (auto s = section("index properties", d.TableIndexProperties()); !s) return s;
      if (auto s = section("triggers", d.Triggers()); !s) return s;
      if (auto s = section("row security", d.RowSecurity()); !s) return s;
      if (auto s = section("comments", d.Comments()); !s) return s;
      d.Collect(nullptr);
      if (auto s = d.WriteOrdered(before, after, data); !s) return s;
    }
    auto left = d.LeftOut(schemaOnly, dataOnly);
    if (!left) return base::Wrap("left out", left.error());
    leftOut = std::move(*left);
    if (auto r = ExecSimple(cx, conn, "commit"); !r) return base::Wrap("commit", r.error());
    return {};
  });
  if (!st) return std::unexpected(st.error());  // the temporary file goes away with `file`
  if (auto s = out.Flush(); !s) return base::Wrap("write " + outputPath, s.error());
  if (auto s = file->Commit(); !s) return std::unexpected(s.error());
  return leftOut;
}

}  // namespace quelt::db
