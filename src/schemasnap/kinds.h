// The kinds of object a schema snapshot knows, told once: each kind's
// catalogue type text, its directory, how it stands to a table, the
// catalogue its oid is one of, and the branch of the search query that
// reads it. Everything else (the file names, the oid keys, the relation a
// refresh reads, the kinds a patch takes in, the narrowed search queries)
// asks this table. A new kind is a new enumerator, its row below and its
// branch in the search query (queries_search.cpp) and the oid query
// (queries_small.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quelt::schemasnap {

// The kind of object a catalogue type names: one per type directory, with
// Schema for schema files and None for the types a snapshot does not
// store (columns, unknown types).
enum class ObjectKind : uint8_t {
  None,
  Schema,
  Type,
  Enum,
  Range,
  Domain,
  Table,
  View,
  MaterializedView,
  Sequence,
  Function,
  Procedure,
  Aggregate,
  Trigger,
  Policy,
  Rule,
  Extension,
  Constraint,
  Index,
  Count,  // not a kind: the number of them
};

// How a catalogue type text is matched against a kind's `type`.
enum class TypeMatch : uint8_t {
  Exact,          // the text itself
  Suffix,         // any text ending in a blank and `type` ("foreign key constraint")
  ExactOrSuffix,  // either ("index", "unique btree index")
};

// How an object stands to a table, each step taking the one before it.
enum class OnTable : uint8_t {
  No,
  // Lives on one: its rows carry the table's name (indexes; an index is a
  // relation of its own as well).
  Lives,
  // Also named per table: two tables may each have one of the name, so
  // the table is part of what identifies it (rules).
  NamedPerTable,
  // Also filed per table: its file is named "table.name" (constraints,
  // triggers, policies). Rules are filed by their own name, as the trees
  // already written have them.
  FiledPerTable,
};

struct KindRow {
  ObjectKind kind;
  std::string_view type;  // the catalogue type text
  TypeMatch match;
  std::string_view dir;   // its type directory; empty: not stored in a directory of its own
  OnTable onTable;
  // The catalogue its oid is one of, by the owners the changes query names:
  // 'c' relations, 't' types, 'p' routines, 'e' extensions; 0 for none.
  char catalogue;
  // The comment that opens the search query's branch giving its rows
  // (a branch may give more than one kind); empty: no branch.
  std::string_view reader;
};

inline constexpr std::array<KindRow, static_cast<size_t>(ObjectKind::Count)> kKinds = {{
    {ObjectKind::None, "", TypeMatch::Exact, "", OnTable::No, 0, ""},
    {ObjectKind::Schema, "schema", TypeMatch::Exact, "", OnTable::No, 0, ""},
    {ObjectKind::Type, "type", TypeMatch::Exact, "types", OnTable::No, 't', "-- stand-alone composite types"},
    {ObjectKind::Enum, "enum", TypeMatch::Exact, "enums", OnTable::No, 't', "-- enums"},
    {ObjectKind::Range, "range", TypeMatch::Exact, "ranges", OnTable::No, 't', "-- ranges"},
    {ObjectKind::Domain, "domain", TypeMatch::Exact, "domains", OnTable::No, 't', "-- domains"},
    {ObjectKind::Table, "table", TypeMatch::Exact, "tables", OnTable::No, 'c', "-- tables"},
    {ObjectKind::View, "view", TypeMatch::Exact, "views", OnTable::No, 'c', "-- views and materialized views"},
    {ObjectKind::MaterializedView, "materialized view", TypeMatch::Exact, "materialized_views", OnTable::No, 'c',
     "-- views and materialized views"},
    {ObjectKind::Sequence, "sequence", TypeMatch::Exact, "sequences", OnTable::No, 'c', "-- sequences"},
    {ObjectKind::Function, "function", TypeMatch::Exact, "functions", OnTable::No, 'p',
     "-- functions and procedures"},
    {ObjectKind::Procedure, "procedure", TypeMatch::Exact, "procedures", OnTable::No, 'p',
     "-- functions and procedures"},
    {ObjectKind::Aggregate, "aggregate", TypeMatch::Exact, "aggregates", OnTable::No, 'p', "-- aggregates"},
    {ObjectKind::Trigger, "trigger", TypeMatch::Exact, "triggers", OnTable::FiledPerTable, 0, "-- triggers"},
    {ObjectKind::Policy, "policy", TypeMatch::Exact, "policies", OnTable::FiledPerTable, 0, "-- policies"},
    {ObjectKind::Rule, "rule", TypeMatch::Exact, "rules", OnTable::NamedPerTable, 0, "-- rules"},
    {ObjectKind::Extension, "extension", TypeMatch::Exact, "extensions", OnTable::No, 'e', "-- extensions"},
    {ObjectKind::Constraint, "constraint", TypeMatch::Suffix, "constraints", OnTable::FiledPerTable, 0,
     "-- constraints"},
    {ObjectKind::Index, "index", TypeMatch::ExactOrSuffix, "indexes", OnTable::Lives, 'c', "-- indexes"},
}};

// Every kind has its row, at its own place, so that KindRowOf(kind) is an index.
constexpr bool EveryKindHasItsRow() {
  for (size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].kind != static_cast<ObjectKind>(i)) return false;
  return true;
}
static_assert(EveryKindHasItsRow(), "kKinds needs one row per ObjectKind, in the enum's order");

constexpr const KindRow& KindRowOf(ObjectKind kind) { return kKinds[static_cast<size_t>(kind)]; }

// The type of schema files in a snapshot's object list.
inline constexpr std::string_view kSchemaType = KindRowOf(ObjectKind::Schema).type;

// The kind of a catalogue type (or of "schema"), by the rows' match rules.
ObjectKind KindOf(std::string_view type);
// Its type directory; empty for None and Schema.
constexpr std::string_view DirOf(ObjectKind kind) { return KindRowOf(kind).dir; }
// The directory that holds objects of a catalogue type ("table" -> "tables",
// "unique btree index" -> "indexes"), and whether the type is stored at all
// (columns and unknown types are not).
std::pair<std::string, bool> TypeDir(std::string_view type);
// The row of the kind whose directory is dir; None's row for any other text.
const KindRow& RowOfDir(std::string_view dir);

// A relation in its own right: its oid is a relation's (an index is one).
constexpr bool IsRelation(ObjectKind kind) { return KindRowOf(kind).catalogue == 'c'; }
constexpr bool LivesOnTable(ObjectKind kind) { return KindRowOf(kind).onTable >= OnTable::Lives; }
constexpr bool NamedPerTable(ObjectKind kind) { return KindRowOf(kind).onTable >= OnTable::NamedPerTable; }
constexpr bool FiledPerTable(ObjectKind kind) { return KindRowOf(kind).onTable == OnTable::FiledPerTable; }

}  // namespace quelt::schemasnap
