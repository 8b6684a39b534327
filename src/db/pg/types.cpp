/*
 * Turns a PostgreSQL type OID into a name, first from a sorted constant table and then from the
 * names fetched over one connection. TypeName reads the table alone, Known adds the fetched names
 * in names_, and Name replaces a miss with a fixed word. Resolve is the step that talks to the
 * server: it collects the OIDs that Known cannot answer, asks for them together and stores the
 * replies in names_. It therefore has to run before Known or Name can give the name of a
 * user-defined type.
 */
#include "db/pg/types.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "db/pg/io.h"

namespace quelt::db {
namespace {

// One row of the table. name points at a string literal, so a view made from it stays valid for
// the whole run of the program.
struct TypeEntry {
  Oid oid;
  const char* name;
};

// The types with fixed OIDs in PostgreSQL 15's catalogue (pg_type rows below
// 10000), in OID order. The fixed OIDs of built-in types never change
// between releases; a test compares this table with the live catalogue.
constexpr TypeEntry kTypes[] = {
    {16, "bool"},
    {17, "bytea"},
    {18, "char"},
    {19, "name"},
    {20, "int8"},
    {21, "int2"},
    {22, "int2vector"},
    {23, "int4"},
    {24, "regproc"},
    {25, "text"},
    {26, "oid"},
    {27, "tid"},
    {28, "xid"},
    {29, "cid"},
    {30, "oidvector"},
    {32, "pg_ddl_command"},
    {71, "pg_type"},
    {75, "pg_attribute"},
    {81, "pg_proc"},
    {83, "pg_class"},
    {114, "json"},
    {142, "xml"},
    {143, "_xml"},
    {194, "pg_node_tree"},
    {199, "_json"},
    {210, "_pg_type"},
    {269, "table_am_handler"},
    {270, "_pg_attribute"},
    {271, "_xid8"},
    {272, "_pg_proc"},
    {273, "_pg_class"},
    {325, "index_am_handler"},
    {600, "point"},
    {601, "lseg"},
    {602, "path"},
    {603, "box"},
    {604, "polygon"},
    {628, "line"},
    {629, "_line"},
    {650, "cidr"},
    {651, "_cidr"},
    {700, "float4"},
    {701, "float8"},
    {705, "unknown"},
    {718, "circle"},
    {719, "_circle"},
    {774, "macaddr8"},
    {775, "_macaddr8"},
    {790, "money"},
    {791, "_money"},
    {829, "macaddr"},
    {869, "inet"},
    {1000, "_bool"},
    {1001, "_bytea"},
    {1002, "_char"},
    {1003, "_name"},
    {1005, "_int2"},
    {1006, "_int2vector"},
    {1007, "_int4"},
    {1008, "_regproc"},
    {1009, "_text"},
    {1010, "_tid"},
    {1011, "_xid"},
    {1012, "_cid"},
    {1013, "_oidvector"},
    {1014, "_bpchar"},
    {1015, "_varchar"},
    {1016, "_int8"},
    {1017, "_point"},
    {1018, "_lseg"},
    {1019, "_path"},
    {1020, "_box"},
    {1021, "_float4"},
    {1022, "_float8"},
    {1027, "_polygon"},
    {1028, "_oid"},
    {1033, "aclitem"},
    {1034, "_aclitem"},
    {1040, "_macaddr"},
    {1041, "_inet"},
    {1042, "bpchar"},
    {1043, "varchar"},
    {1082, "date"},
    {1083, "time"},
    {1114, "timestamp"},
    {1115, "_timestamp"},
    {1182, "_date"},
    {1183, "_time"},
    {1184, "timestamptz"},
    {1185, "_timestamptz"},
    {1186, "interval"},
    {1187, "_interval"},
    {1231, "_numeric"},
    {1248, "pg_database"},
    {1263, "_cstring"},
    {1266, "timetz"},
    {1270, "_timetz"},
    {1560, "bit"},
    {1561, "_bit"},
    {1562, "varbit"},
    {1563, "_varbit"},
    {1700, "numeric"},
    {1790, "refcursor"},
    {2201, "_refcursor"},
    {2202, "regprocedure"},
    {2203, "regoper"},
    {2204, "regoperator"},
    {2205, "regclass"},
    {2206, "regtype"},
    {2207, "_regprocedure"},
    {2208, "_regoper"},
    {2209, "_regoperator"},
    {2210, "_regclass"},
    {2211, "_regtype"},
    {2249, "record"},
    {2275, "cstring"},
    {2276, "any"},
    {2277, "anyarray"},
    {2278, "void"},
    {2279, "trigger"},
    {2280, "language_handler"},
    {2281, "internal"},
    {2283, "anyelement"},
    {2287, "_record"},
    {2776, "anynonarray"},
    {2842, "pg_authid"},
    {2843, "pg_auth_members"},
    {2949, "_txid_snapshot"},
    {2950, "uuid"},
    {2951, "_uuid"},
    {2970, "txid_snapshot"},
    {3115, "fdw_handler"},
    {3220, "pg_lsn"},
    {3221, "_pg_lsn"},
    {3310, "tsm_handler"},
    {3361, "pg_ndistinct"},
    {3402, "pg_dependencies"},
    {3500, "anyenum"},
    {3614, "tsvector"},
    {3615, "tsquery"},
    {3642, "gtsvector"},
    {3643, "_tsvector"},
    {3644, "_gtsvector"},
    {3645, "_tsquery"},
    {3734, "regconfig"},
    {3735, "_regconfig"},
    {3769, "regdictionary"},
    {3770, "_regdictionary"},
    {3802, "jsonb"},
    {3807, "_jsonb"},
    {3831, "anyrange"},
    {3838, "event_trigger"},
    {3904, "int4range"},
    {3905, "_int4range"},
    {3906, "numrange"},
    {3907, "_numrange"},
    {3908, "tsrange"},
    {3909, "_tsrange"},
    {3910, "tstzrange"},
    {3911, "_tstzrange"},
    {3912, "daterange"},
    {3913, "_daterange"},
    {3926, "int8range"},
    {3927, "_int8range"},
    {4066, "pg_shseclabel"},
    {4072, "jsonpath"},
    {4073, "_jsonpath"},
    {4089, "regnamespace"},
    {4090, "_regnamespace"},
    {4096, "regrole"},
    {4097, "_regrole"},
    {4191, "regcollation"},
    {4192, "_regcollation"},
    {4451, "int4multirange"},
    {4532, "nummultirange"},
    {4533, "tsmultirange"},
    {4534, "tstzmultirange"},
    {4535, "datemultirange"},
    {4536, "int8multirange"},
    {4537, "anymultirange"},
    {4538, "anycompatiblemultirange"},
    {4600, "pg_brin_bloom_summary"},
    {4601, "pg_brin_minmax_multi_summary"},
    {5017, "pg_mcv_list"},
    {5038, "pg_snapshot"},
    {5039, "_pg_snapshot"},
    {5069, "xid8"},
    {5077, "anycompatible"},
    {5078, "anycompatiblearray"},
    {5079, "anycompatiblenonarray"},
    {5080, "anycompatiblerange"},
    {6101, "pg_subscription"},
    {6150, "_int4multirange"},
    {6151, "_nummultirange"},
    {6152, "_tsmultirange"},
    {6153, "_tstzmultirange"},
    {6155, "_datemultirange"},
    {6157, "_int8multirange"},
};

}  // namespace

// Finds the row by binary search, which works only while kTypes stays in ascending OID order; a
// row added out of place could make itself or others unfindable.
std::string_view TypeName(Oid oid) {
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), oid,
                             [](const TypeEntry& e, Oid o) { return e.oid < o; });
  // lower_bound gives the first row not below oid, which need not be a match: 31 lands on the row
  // of 32 and falls through to "unknown", and an OID above 6157 lands on the end, which must not
  // be dereferenced.
  if (it != std::end(kTypes) && it->oid == oid) return it->name;
  return "unknown";
}

// Tries the table before names_, so a fetched name can't replace a built-in one. A view taken from
// names_ points into the stored string and dangles after Clear; adding other names doesn't move
// it.
std::optional<std::string_view> TypeNames::Known(Oid oid) const {
  std::string_view b = TypeName(oid);
  // "unknown" is both TypeName's miss value and the real name of type 705, so the OID has to tell
  // them apart. Without that test 705 would count as not known and Resolve would ask the server
  // for it.
  if (b != "unknown" || oid == 705) return b;
  auto it = names_.find(oid);
  if (it != names_.end()) return std::string_view(it->second);
  return std::nullopt;
}

// Returns a copy, so unlike the view from Known the result outlives a later Clear.
std::string TypeNames::Name(Oid oid) const {
  auto k = Known(oid);
  return k ? std::string(*k) : std::string("unknown");
}

// Builds one array literal of the missing OIDs, sends it as a single parameter and files each
// returned row under its OID. OIDs 16, 16500, 16500 and 16501 become "{16500,16501}": the first is
// in the table and the repeat is dropped.
base::Status TypeNames::Resolve(const base::Context& ctx, pg::Conn& c, const std::vector<Oid>& oids) {
  std::string arr;
  std::vector<Oid> asked;
  for (Oid o : oids) {
    // OID 0 is PostgreSQL's invalid OID and names no type. The search through asked is linear, so
    // its cost grows with the square of the number of distinct unknown OIDs.
    if (o == 0 || Known(o) || std::find(asked.begin(), asked.end(), o) != asked.end()) continue;
    asked.push_back(o);
    arr += arr.empty() ? "{" : ",";
    arr += std::to_string(o);
  }
  // With nothing to ask, the call succeeds without a round trip and without touching the
  // connection.
  if (asked.empty()) return {};
  arr += "}";
  // The functions, the operator and the array type are written with pg_catalog, so objects of the
  // same name elsewhere on the user's search path are not picked up instead. The null passed to
  // format_type means no type modifier, so the name carries no length or precision.
  auto r = Exec(ctx, c,
                "select t.oid, pg_catalog.format_type(t.oid, null) from pg_catalog.pg_type t "
                "where t.oid OPERATOR(pg_catalog.=) any($1::pg_catalog.oid[])",
                Params{arr});
  // Returns before names_ is touched, so names from earlier calls survive a failure.
  if (!r) return std::unexpected(r.error());
  for (int i = 0; i < PQntuples(r->get()); i++) {
    // An OID is unsigned 32-bit and can exceed the range of int, hence strtoul.
    Oid o = static_cast<Oid>(std::strtoul(PQgetvalue(r->get(), i, 0), nullptr, 10));
    // An OID without a pg_type row gets no entry, so it still counts as not known and a later
    // Resolve asks for it again.
    names_[o] = PQgetvalue(r->get(), i, 1);
  }
  return {};
}

}  // namespace quelt::db
