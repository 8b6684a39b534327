// The plan test of the editability rule: a result can be edited by primary
// key only when the statement reads its table once. The field descriptions
// name a column's table but not which instance of it (a self-join gives the
// same table for a.v and b.v), so the statement's plan is asked: EXPLAIN
// (VERBOSE, FORMAT JSON) plans the statement without running it and shows
// every scan of every relation, also in subqueries, CTEs and sub-plans;
// a CTE read twice reads its relations twice.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "db/session/edits.h"
#include "db/pg/io.h"
#include "db/sql/plan.h"

namespace quelt::db {
namespace {

namespace json = boost::json;

using RelName = std::pair<std::string, std::string>;  // schema, relation

// The reads of relations in a plan, per CTE. A CTE that is materialised
// appears once (as an InitPlan named "CTE name") however often it is read;
// each "CTE Scan" of it reads all of its rows again, so whatever the CTE
// reads is read once per scan. Subquery scans hold their plan inline and
// need no such weighting.
struct PlanReads {
  // Per enclosing CTE ("" for the statement itself): the relation reads and
  // the scans of other CTEs found directly in it.
  std::map<std::string, std::map<RelName, int>> rels;
  std::map<std::string, std::map<std::string, int>> cteScans;
};

// Adds one for every plan node that reads a relation. A ModifyTable node
// reads nothing itself (the scan below it does) except for an insert, whose
// target is the relation its RETURNING rows come from.
void CountScans(const json::value& v, const std::string& cte, PlanReads& reads) {
  if (const auto* a = v.if_array()) {
    for (const auto& item : *a) CountScans(item, cte, reads);
    return;
  }
  const auto* o = v.if_object();
  if (!o) return;
  std::string inside = cte;
  if (const auto* sub = o->if_contains("Subplan Name"); sub && sub->is_string()) {
    std::string_view n = sub->get_string();
    if (n.starts_with("CTE ")) inside = std::string(n.substr(4));
  }
  const auto* rel = o->if_contains("Relation Name");
  const auto* schema = o->if_contains("Schema");
  const auto* type = o->if_contains("Node Type");
  bool isType = type && type->is_string();
  if (rel && rel->is_string() && schema && schema->is_string()) {
    bool countsAsRead = true;
    if (isType && type->get_string() == "ModifyTable") {
      const auto* op = o->if_contains("Operation");
      countsAsRead = op && op->is_string() && op->get_string() == "Insert";
    }
    if (countsAsRead)
      ++reads.rels[inside][{std::string(schema->get_string()), std::string(rel->get_string())}];
  }
  if (isType && type->get_string() == "CTE Scan")
    if (const auto* name = o->if_contains("CTE Name"); name && name->is_string())
      ++reads.cteScans[inside][std::string(name->get_string())];
  for (const auto& [key, child] : *o) CountScans(child, inside, reads);
}

// How often the rows of each CTE are read in all: the scans of it, each
// weighted by how often the part of the plan it sits in runs. A CTE that
// no scan reads counts once (its plan may still run, as a data-modifying
// one does). The statement itself runs once.
std::map<RelName, int> TotalReads(const PlanReads& reads) {
  std::map<std::string, int> weight;
  // A CTE can only read CTEs defined before it or itself through a work
  // table (no "CTE Scan"), so a bounded number of rounds settles it.
  std::function<int(const std::string&, int)> times = [&](const std::string& cte, int depth) -> int {
    if (cte.empty()) return 1;
    if (auto it = weight.find(cte); it != weight.end()) return it->second;
    if (depth > 64) return 2;  // a cycle cannot occur; count it as read twice
    int total = 0;
    for (const auto& [from, scans] : reads.cteScans)
      if (auto s = scans.find(cte); s != scans.end() && from != cte) total += s->second * times(from, depth + 1);
    total = std::max(total, 1);
    weight[cte] = total;
    return total;
  };
  std::map<RelName, int> out;
  for (const auto& [cte, rels] : reads.rels) {
    int w = times(cte, 0);
    for (const auto& [rel, k] : rels) out[rel] += k * w;
  }
  return out;
}

// The (schema, relation) pairs in columns 0 and 1 of r.
std::set<RelName> Names(const PGresult* r) {
  std::set<RelName> out;
  for (int i = 0; i < PQntuples(r); ++i)
    if (!PQgetisnull(r, i, 0) && !PQgetisnull(r, i, 1))
      out.insert({PQgetvalue(r, i, 0), PQgetvalue(r, i, 1)});
  return out;
}

}  // namespace

bool ReadsTableOnceByTree(std::string_view statement) {
  sql::Plan plan = sql::PlanText(statement, sql::PlanOptions{.readOnly = false, .copyUpTo = 0});
  return plan.statements.size() == 1 && plan.statements[0].readsTableOnce;
}

bool ReadsRelationOnce(const base::Context& ctx, pg::Conn& c, std::string_view statement,
                       Oid table, const std::string& schema, const std::string& name,
                       char relkind) {
  if (statement.empty()) return false;
  // The plan is asked inside a transaction (or a savepoint of the user's
  // own) that is undone at once, so that the setting below and a failed
  // EXPLAIN leave nothing behind. A failed transaction plans nothing.
  const PGTransactionStatusType tx = PQtransactionStatus(c);
  if (tx == PQTRANS_IDLE) {
    if (!Exec(ctx, c, "begin read only")) return false;
  } else if (tx == PQTRANS_INTRANS) {
    if (!Exec(ctx, c, "savepoint quelt_editable")) return false;
  } else {
    return false;
  }
  auto undo = [&] {
    if (tx == PQTRANS_IDLE) {
      (void)Exec(ctx, c, "rollback");
    } else {
      (void)Exec(ctx, c, "rollback to savepoint quelt_editable");
      (void)Exec(ctx, c, "release savepoint quelt_editable");
    }
  };

  // A partitioned table is read through its leaf partitions. With pruning
  // off, every instance of it in the statement reads every leaf, so the
  // count of the most-read leaf is the number of instances.
  std::set<RelName> leaves;
  if (relkind == 'p') {
    if (!Exec(ctx, c, "set local enable_partition_pruning = off")) return undo(), false;
    auto r = Exec(ctx, c,
                  "select n.nspname, k.relname from pg_catalog.pg_partition_tree($1) t "
                  "join pg_catalog.pg_class k on k.oid OPERATOR(pg_catalog.=) t.relid "
                  "join pg_catalog.pg_namespace n on n.oid OPERATOR(pg_catalog.=) k.relnamespace where t.isleaf",
                  Params{std::to_string(table)}, std::vector<Oid>{26});
    if (!r) return undo(), false;
    leaves = Names(r->get());
  }
  auto plan = Exec(ctx, c, "explain (verbose, format json) " + std::string(statement));
  undo();
  if (!plan || PQntuples(plan->get()) < 1 || PQgetisnull(plan->get(), 0, 0)) return false;

  boost::system::error_code ec;
  json::value doc = json::parse(PQgetvalue(plan->get(), 0, 0), ec);
  if (ec) return false;
  PlanReads reads;
  CountScans(doc, "", reads);
  const std::map<RelName, int> counts = TotalReads(reads);
  // The plan names the session's own temporary schema "pg_temp", whatever
  // its number in the catalogue.
  auto count = [&](const RelName& n) {
    int total = 0;
    for (const auto& [rel, k] : counts)
      if (rel.second == n.second &&
          (rel.first == n.first || (rel.first == "pg_temp" && n.first.starts_with("pg_temp_"))))
        total += k;
    return total;
  };
  int instances = count({schema, name});
  int most = 0;
  for (const auto& leaf : leaves) most = std::max(most, count(leaf));
  return instances + most == 1;
}

}  // namespace quelt::db
