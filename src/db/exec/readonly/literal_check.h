// The types a statement's string constants are read into, judged before
// the server parses the statement in a way that reads them: reading a
// constant runs its type's input while the statement is parsed, before any
// plan exists (an array's input reads its elements into a domain and checks
// it, a composite's its attributes). The text is prepared with its string
// constants put as parameters, whose types the server infers without
// reading anything, and those types are judged as the plan's are
// (guard_types.h); the prepared copy is dropped at once.
#pragma once

#include <optional>
#include <string_view>

#include <libpq-fe.h>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"
#include "db/exec/readonly/guard_functions.h"

namespace quelt::db {

// Judges the constants of `planned` on c (idle, inside the run's open
// transaction). Gives the refusal, or none; a text whose constants' types
// cannot be learnt is refused ("read-only: cannot check this statement:
// ..."). Fails when the catalogue cannot be asked.
base::Result<std::optional<base::Error>> JudgeConstants(const base::Context& ctx, pg::Conn& c,
                                                        std::string_view planned, FunctionCatalog& functions);

}  // namespace quelt::db
