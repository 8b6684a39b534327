// The three read-only catalogue queries a snapshot is made of. Each runs
// after "set jit = off" and "set search_path = ''": with the search path
// empty the server prints every name it formats (types, relations,
// routines, view and function bodies) schema-qualified, which the
// dependency scan relies on. None of them creates anything on the server.
#pragma once

#include <string>
#include <string_view>

namespace quelt::schemasnap {

// One row: the md5 hex digest of the DDL-relevant catalogues' row counts
// and hash sums of their rows' identities and xmins, then the statement
// snapshot's xmax (text), whether no transaction was in progress, and the
// md5 hex digest of the catalogues' shape (their row counts and the role
// names).
const std::string& FingerprintQuery();
// The fingerprint with its shape and horizon (first row: digest, shape,
// xmax, quiet), then one row per catalogue in key order (columns 5 to 9:
// key, row count, the sum of a 64-bit hash of each row's identity alone,
// and the rows written since the horizon $1 (an xmax as text; null: none
// asked for) as a text array of "kind:oid:identity hash", where the kind
// and oid name the row's owner: "c" a relation, "t" a type, "p" a routine,
// "e" an extension, "n" a schema, "x" nothing a snapshot stores (operators,
// access methods and the like); pg_depend's rows also name their other
// end, in column 9 ("c:oid")), and last the catalogue's entry in the
// digest (its sum, text). $2 is a text array of "key:rows:sum:identities"
// for catalogues taken as they were instead of read (empty: none); the
// query of ChangesQueryReading(keys) reads only the catalogues whose keys
// are in `keys` (and the role names) and takes the rest from $2.
const std::string& ChangesQuery();
std::string ChangesQueryReading(std::string_view keys);
// The cheap question asked before a fingerprint, with $1 the xmax (text)
// of a quiet horizon. One row: the catalogues' shape digest as the
// fingerprint query gives it, how many rows (text) were written by
// transactions at or after that xmax, then the statement snapshot's xmax
// (text) and whether no transaction was in progress, and each catalogue
// as "key:rows:written", comma-separated, in key order.
const std::string& QuickCheckQuery();
// One row: the snapshot's xmax (text) and whether no transaction was in
// progress; reads no catalogue.
extern const char* const kHorizonQuery;

// Every user object with its DDL. Parameters $1 schema, $2 type and
// $3 search filter (text; trimmed, lower-cased, empty = all; SIMILAR TO
// patterns); $4 schema and $5 name (unquoted, exact) of a relation: when
// $4 is set, only that relation, the relations it owns and the one that
// owns it are read, so that one object's DDL costs one table's; $6 a type
// pattern (text, like $2) the rows must not match; $7 "k/n": only part k
// (0 to n-1) of n, the parts splitting the relations by a hash of their
// table's oid (part 0 also holds every object that belongs to no
// relation), so that n connections together read the rows once; $8 and
// $9 text arrays of schemas and names (unquoted, exact, pairwise): like $4
// and $5 for all of those relations at once. Columns:
// type, schema, name, comment, definition,
// table_schema, table_name. Rows ordered by schema, type descending, name
// and table, in byte order so that file names do not depend on the
// server's collation.
extern const char* const kSearchQuery;
// The search query with only the parts that give rows whose type directory
// (TypeDir) is dir, and the intermediate results those parts use: the same
// rows of that directory as the whole query with the same filters, parsed
// and planned in a fraction of the time. Any other dir gets the whole
// query.
const std::string& SearchQueryFor(std::string_view dir);

// Every object a snapshot stores with its oid. Columns: oid, type
// directory, schema (null for extensions), name, table (null when the
// object belongs to no table).
extern const char* const kOIDQuery;

// The comment of every user schema that has one. Columns: schema
// (unquoted), the COMMENT ON SCHEMA statement.
extern const char* const kSchemaCommentQuery;

}  // namespace quelt::schemasnap
