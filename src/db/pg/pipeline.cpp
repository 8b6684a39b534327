/*
 * Takes a pipeline's replies off the connection one statement at a time: results up to the null
 * one, then a further call that must yield the sync.
 */
#include "db/pg/pipeline.h"

#include "db/pg/io.h"

namespace quelt::db {

bool ReadPipelineSync(const base::Context& ctx, pg::Conn& c) {
  auto r = NextResult(ctx, c);
  return r && *r && PQresultStatus(r->get()) == PGRES_PIPELINE_SYNC;
}

std::optional<PipelinedReply> ReadPipelined(const base::Context& ctx, pg::Conn& c) {
  PipelinedReply out;
  bool failed = false;
  for (;;) {
    auto r = NextResult(ctx, c);
    if (!r) return std::nullopt;
    if (!*r) break;
    switch (PQresultStatus(r->get())) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        out.rows = std::move(*r);
        break;
      case PGRES_PIPELINE_SYNC:
        return std::nullopt;  // a sync where the statement's reply belongs
      default:
        // The first failure's code is kept, and reading goes on to the null result so that the
        // sync comes next.
        if (!failed) {
          failed = true;
          const char* code = PQresultErrorField(r->get(), PG_DIAG_SQLSTATE);
          out.code = code ? code : "";
        }
        break;
    }
  }
  // Rows that came before the failure are dropped, so null rows mark it even without a SQLSTATE.
  if (failed) out.rows.reset();
  if (!ReadPipelineSync(ctx, c)) return std::nullopt;
  return out;
}

bool LeavePipeline(pg::Conn& c) { return PQexitPipelineMode(c) == 1; }

}  // namespace quelt::db
