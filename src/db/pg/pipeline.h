// Statements sent together in libpq's pipeline mode, each behind a sync of
// its own, so that each runs (and fails) in its own implicit transaction as
// it would alone, while all of them share one trip to the server and back.
// The replies are read in the order sent: each statement's results up to
// its null result, then the sync.
#pragma once

#include <optional>
#include <string>

#include <libpq-fe.h>

#include "base/context.h"
#include "db/pg/handles.h"

namespace quelt::db {

// One statement's reply in a pipeline.
struct PipelinedReply {
  PgResult rows;     // its final rows or command result; null when it failed
  std::string code;  // the SQLSTATE of its failure, when the server gave one
};

// Reads the sync that ends a statement's part of the pipeline. False when
// the wait failed (cancelled, the connection broke) or something else came.
bool ReadPipelineSync(const base::Context& ctx, pg::Conn& c);

// Reads the next statement's reply to its null result, then its sync;
// nullopt when the wait failed or the reply did not have that shape.
std::optional<PipelinedReply> ReadPipelined(const base::Context& ctx, pg::Conn& c);

// Leaves pipeline mode; false while anything sent is still unanswered.
bool LeavePipeline(pg::Conn& c);

}  // namespace quelt::db
