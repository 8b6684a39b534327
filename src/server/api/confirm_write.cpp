/*
 * Decides whether a planned text writes beyond the level the user confirmed, and builds the 409
 * that asks for confirmation. A caller turns the request's text into a level with
 * ConfirmedLevelOr400, then passes that level to RefusedUnconfirmed and must stop when it returns
 * true, since the answer is then written. Both kinds of refusal go through Write409, so they share
 * one shape.
 */
#include "server/api/confirm_write.h"

#include <boost/json.hpp>

#include "base/strings.h"
#include "server/http/respond.h"

namespace quelt::server {
namespace {

namespace json = boost::json;

// Severity is the enumerators' numeric order, so None, Write and Unscoped must keep rising values.
bool Above(db::sql::WriteClass a, db::sql::WriteClass b) { return static_cast<int>(a) > static_cast<int>(b); }

void Write409(ResponseWriter& w, db::sql::WriteClass verdict, json::array statements) {
  json::object o;
  o["error"] = verdict == db::sql::WriteClass::Unscoped
                   ? "this text writes to every row of a table on a connection marked as production; confirm to run it"
                   : "this text writes to a connection marked as production; confirm to run it";
  o["code"] = "confirm_write";
  o["verdict"] = db::sql::WriteClassName(verdict);
  o["statements"] = std::move(statements);
  WriteJSON(w, 409, o);
}

}  // namespace

std::optional<db::sql::WriteClass> ConfirmedLevel(const std::string& confirmed) {
  // An absent confirmation is a valid level, not an error: with None, a plan that writes at all is
  // refused.
  if (confirmed.empty()) return db::sql::WriteClass::None;
  return db::sql::WriteClassFromName(confirmed);
}

std::optional<db::sql::WriteClass> ConfirmedLevelOr400(ResponseWriter& w, const std::string& confirmed) {
  auto level = ConfirmedLevel(confirmed);
  if (!level) WriteError(w, 400, "confirmed must be write or unscoped");
  return level;
}

void WriteConfirmWrite(ResponseWriter& w, db::sql::WriteClass verdict) { Write409(w, verdict, json::array()); }

bool RefusedUnconfirmed(ResponseWriter& w, const db::sql::Plan& plan, std::string_view sql,
                        db::sql::WriteClass confirmed) {
  if (!Above(plan.Writes(), confirmed)) return false;
  json::array statements;
  db::sql::WriteClass verdict = db::sql::WriteClass::None;
  auto add = [&](size_t number, std::string_view text, db::sql::WriteClass c) {
    // Statements within the confirmed level are left out: with Write confirmed, an insert followed
    // by an unscoped delete lists only the delete, still as statement 2.
    if (!Above(c, confirmed)) return;
    if (Above(c, verdict)) verdict = c;
    statements.push_back(json::object{{"statement", number},
                                      {"text", base::Trim(text)},
                                      {"verdict", db::sql::WriteClassName(c)}});
  };
  if (!plan.Parsed()) {
    add(1, sql, db::sql::WriteClass::Write);
  } else {
    // The plan must have been made from this same sql, because the statements' texts are taken
    // from it.
    for (size_t i = 0; i < plan.statements.size(); ++i)
      add(i + 1, plan.statements[i].Text(sql), plan.statements[i].writes);
  }
  Write409(w, verdict, std::move(statements));
  return true;
}

}  // namespace quelt::server
