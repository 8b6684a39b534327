#include "db/exec/readonly/literal_check.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "db/exec/readonly/plan_check.h"
#include "db/pg/io.h"
#include "db/pg/nodetext.h"
#include "db/pg/sqltext.h"
#include "db/exec/readonly/guard_types.h"
#include "db/sql/plan.h"

namespace quelt::db {
namespace {

// The rewritten tree is a LOG message as the plan's print is: quieted in
// the server's log in the same way (plan_check.h).
constexpr std::string_view kTypesSavepoint = "savepoint quelt_constants; ";
constexpr std::string_view kTypesHead =
    "set local client_min_messages = log; set local debug_print_rewritten = on; set local debug_pretty_print = off; ";
constexpr std::string_view kTypesTail =
    "\n; set local debug_print_rewritten = off; select u.oid::pg_catalog.text from pg_catalog.pg_prepared_statements s "
    "cross join lateral pg_catalog.unnest(s.parameter_types::pg_catalog.oid[]) u(oid) "
    "where s.name operator(pg_catalog.=) 'quelt_constants'; deallocate quelt_constants; "
    "rollback to savepoint quelt_constants; release savepoint quelt_constants";

}  // namespace

base::Result<std::optional<base::Error>> JudgeConstants(const base::Context& ctx, pg::Conn& c,
                                                        std::string_view planned, FunctionCatalog& functions) {
  using Verdict = std::optional<base::Error>;
  auto refuse = [](std::string_view why) {
    return Verdict(base::Error(fmt::format(
        "read-only: cannot check this statement: the types of its constants cannot be learnt: {}", why)));
  };
  auto text = sql::ConstantsAsParameters(planned);
  if (!text) return refuse(text.error().Message());
  std::string sql(kTypesSavepoint);
  sql.append(QuietLogSQL(c)).append(kTypesHead).append(*text).append(kTypesTail);
  // The query as parsed and rewritten (views expanded), before any plan:
  // what it calls, aggregates whose initial state planning reads included.
  std::string tree;
  NoticeTap tap(c, [&](const PGresult* r) {
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
    if (sev && msg && detail && std::string_view(sev) == "LOG" &&
        std::string_view(msg) == "rewritten parse tree:" && !PQresultErrorField(r, PG_DIAG_CONTEXT) &&
        std::string_view(detail).starts_with("({QUERY :commandType 1 "))
      tree = detail;
  });
  if (auto chk = CheckSQLText(sql); !chk) return base::Fail(chk.error());
  std::optional<base::Error> err;
  auto got = MessageRows(ctx, c, sql, err);
  if (!got) return std::unexpected(got.error());
  PgResult rows = std::move(*got);
  if (err) {
    // The prepare failed: nothing of the message after it ran (nothing at
    // all when the server could not parse the message; the run's
    // transaction then ends with the refusal).
    if (Exec(ctx, c, "rollback to savepoint quelt_constants"))
      if (auto u = Exec(ctx, c, "release savepoint quelt_constants"); !u) return base::Fail(u.error());
    return refuse(err->Message());
  }
  if (!rows) return base::Fail("constant types: no answer");
  if (tree.empty()) return refuse("the server sent no query tree");
  auto undone = pg::UndoNodeDumpBreaks(tree);
  if (!undone) return refuse(undone.error().Message());
  // Where the breaks leave a reading open, the tree is not read on a guess.
  if (!undone->openSpaces.empty()) return refuse("the query tree's line breaks cannot be undone");
  std::string_view inner = undone->text;
  if (!inner.starts_with("(") || !inner.ends_with(")")) return refuse("the query tree is not one query");
  auto read = pg::ReadNodeReach(inner.substr(1, inner.size() - 2));
  if (!read) return refuse(read.error().Message());
  pg::NodeReach reach = std::move(*read);
  for (int i = 0; i < PQntuples(rows.get()); ++i)
    reach.types.insert(static_cast<unsigned>(std::strtoul(PQgetvalue(rows.get(), i, 0), nullptr, 10)));
  if (auto st = AddTypeReach(ctx, c, reach); !st) return std::unexpected(st.error());
  return functions.Judge(ctx, c, reach);
}

}  // namespace quelt::db
