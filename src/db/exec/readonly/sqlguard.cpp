#include "db/exec/readonly/sqlguard.h"

#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"
#include "db/pg/io.h"

namespace quelt::db {
namespace {

// The text of a statement prepared earlier on c, as the server keeps it, or
// "" when there is none of that name.
base::Result<std::string> PreparedText(const base::Context& ctx, pg::Conn& c, const std::string& name) {
  // Every operator named with its schema: the session's search path may put
  // one of the database's own first.
  auto r = Exec(ctx, c,
                "select statement from pg_catalog.pg_prepared_statements "
                "where name OPERATOR(pg_catalog.=) $1",
                Params{name});
  if (!r) return base::Wrap("prepared statement lookup", r.error());
  if (PQntuples(r->get()) < 1 || PQgetisnull(r->get(), 0, 0)) return std::string();
  return std::string(PQgetvalue(r->get(), 0, 0));
}

}  // namespace

base::Result<std::vector<GuardedStatement>> GuardReadOnly(const base::Context& ctx, pg::Conn& c,
                                                          std::string_view sql, const sql::Plan& plan,
                                                          size_t* refused) {
  if (refused) *refused = 0;
  if (plan.error) return base::Failf("read-only: cannot check this statement: {}", plan.error->Message());
  std::vector<GuardedStatement> out;
  out.reserve(plan.statements.size());
  for (size_t i = 0; i < plan.statements.size(); ++i) {
    const sql::Statement& st = plan.statements[i];
    // Later statements never run after a refusal.
    if (st.readOnly.refusal) {
      if (refused) *refused = i;
      return base::Fail(*st.readOnly.refusal);
    }
    GuardedStatement g;
    g.text = std::string(st.Text(sql));
    g.endsTransaction = st.endsTransaction;
    g.planWhole = st.readOnly.planWhole;
    g.planned = st.readOnly.planned;
    g.plannedAt = st.readOnly.plannedAt;
    g.execute = st.readOnly.execute;
    g.constantsOnly = st.readOnly.constantsOnly;
    g.modifiedTypes = st.readOnly.modifiedTypes;
    g.setsSession = st.kind == "VariableSetStmt" || base::Lower(g.text).find("set_config") != std::string::npos;
    out.push_back(std::move(g));
  }

  // EXECUTE of a statement prepared before this text: its kind is judged on
  // the text the server keeps.
  for (size_t i = 0; i < plan.statements.size(); ++i) {
    for (const auto& name : plan.statements[i].readOnly.executes) {
      std::optional<base::Error> refusal;
      auto text = PreparedText(ctx, c, name);
      if (!text)
        refusal = base::Error(fmt::format("read-only: cannot check this statement: {}", text.error().Message()));
      else if (!text->empty())
        refusal = sql::JudgePrepared(name, *text);
      if (refusal) {
        if (refused) *refused = i;
        return base::Fail(*refusal);
      }
    }
  }
  return out;
}

base::Result<std::vector<GuardedStatement>> GuardReadOnly(const base::Context& ctx, pg::Conn& c,
                                                          std::string_view sql, size_t* refused) {
  return GuardReadOnly(ctx, c, sql, sql::PlanText(sql, sql::PlanOptions{.copyUpTo = 0}), refused);
}

}  // namespace quelt::db
