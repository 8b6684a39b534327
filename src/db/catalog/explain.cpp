#include "db/catalog/explain.h"

#include "db/exec/executor.h"
#include "db/pg/io.h"

namespace quelt::db {
namespace {

constexpr const char* kNoPlan = "no plan returned; EXPLAIN works on a single statement";

// The first value of row i of r, when the row has one.
const char* FirstValue(const PGresult* r, int i) {
  if (PQnfields(r) < 1 || PQgetisnull(r, i, 0)) return nullptr;
  return PQgetvalue(r, i, 0);
}

}  // namespace

base::Result<std::vector<PgResult>> ExplainInRolledBackTx(const base::Context& ctx, PGconn* c,
                                                          const std::string& statement,
                                                          bool readOnly) {
  std::vector<PgResult> out;
  ReplySink sink(
      ctx, c,
      [&](size_t, const PGresult* r) -> base::Status {
        out.emplace_back(PQcopyResult(r, PG_COPYRES_ATTRS | PG_COPYRES_TUPLES));
        return {};
      },
      /*singleRow=*/false);
  Executor ex(ctx, c);
  ExecOptions how;
  how.oneStatement = true;
  if (auto st = ex.Run(statement, readOnly ? TxMode::ReadOnlyRollback : TxMode::RolledBack, sink, how); !st)
    return base::Fail(st.error());
  if (auto st = sink.Outcome(); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> PlanText(const std::vector<PgResult>& results) {
  std::string text;
  for (const auto& r : results)
    for (int i = 0; i < PQntuples(r.get()); ++i)
      if (const char* v = FirstValue(r.get(), i)) {
        text += v;
        text += '\n';
      }
  if (text.empty()) return base::Fail(kNoPlan);
  return text;
}

base::Result<std::string> PlanJSON(const std::vector<PgResult>& results) {
  for (const auto& r : results)
    for (int i = 0; i < PQntuples(r.get()); ++i)
      if (const char* v = FirstValue(r.get(), i)) return std::string(v);
  return base::Fail(kNoPlan);
}

}  // namespace quelt::db
