// What reading a value into a type reaches, for the read-only judgement
// (plan_check.h): a type's input may run more than the type's own input
// function. An array's input reads each element into the element type, a
// composite's each attribute into its type, a range's its bounds into the
// subtype, and a domain's input checks the domain's constraints after its
// base type's input. So a type brings in, recursively, the domains among
// its element, attribute, subtype and base types (judged by their CHECKs,
// guard_functions.h) and the input functions of the database's own base
// types (the server's own only dispatch as above).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "db/pg/handles.h"
#include "db/pg/nodetext.h"

namespace quelt::db {

// Adds to reach what reading into reach.types reaches (its domains and the
// input functions of types made in the database), and the same for the
// state types of the aggregates among reach.functions that have an initial
// state (planning reads it into the state type); and the functions that
// comparing a range type's values calls (its subtype's class support, its
// canonical and subtype_diff functions) and the class support of the
// partition keys of reach.partitioned and their partitioned partitions
// (planning sorts their bounds with it), whose key types count as read
// into; asking the catalogue on c in one query (inside the run's open transaction, in a savepoint).
// Fails when the catalogue cannot be asked or does not know a type.
base::Status AddTypeReach(const base::Context& ctx, pg::Conn& c, pg::NodeReach& reach);

// Judges the modifier input functions of the types named (quoted names,
// resolved on the session's search path as the statement's will be) that
// the database made, by their labels as any function reached: the server
// calls them when it parses a statement that names the type with a
// modifier, before anything of it can be judged. One query, run as it
// stands (inside the run's transaction or before it begins). Gives the
// refusal ("read-only: function f is not allowed"), or none.
base::Result<std::optional<base::Error>> JudgeTypeModifiers(const base::Context& ctx, pg::Conn& c,
                                                            const std::vector<std::string>& names);

// Whether the database holds a type whose input may run what the judgement
// refuses: a domain with a CHECK constraint of its own (those of the
// server's own schemas check nothing but the value; a base type's input
// function is written in C, which only a superuser can add). A query of
// one row, "t" when it does; where it does not, a statement's constants
// may be read as they stand before what it reaches is judged.
extern const char* const kTypeHazardSQL;

// Sends a message of several statements on c and reads every answer: gives
// the rows of its query (null when none came) and sets serverError to the
// first error the server sent. Fails when the connection does.
base::Result<PgResult> MessageRows(const base::Context& ctx, pg::Conn& c, const std::string& sql,
                                   std::optional<base::Error>& serverError);

// An oid[] literal of the OIDs (nothing but digits and commas).
std::string OidArrayLiteral(const std::set<unsigned>& oids);

}  // namespace quelt::db
