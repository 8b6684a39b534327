// The confirmation that a connection marked "confirm writes" asks for
// before a request writes: the request names what the user confirmed
// (`confirmed`: "write" or "unscoped"), and a text whose plan writes beyond
// that is answered 409 before anything runs:
//
//   {"error": "...", "code": "confirm_write", "verdict": "write" | "unscoped",
//    "statements": [{"statement": 2, "text": "delete from t", "verdict": "unscoped"}]}
//
// `verdict` is the most severe class among the statements beyond what was
// confirmed, and `statements` lists each of them in text order: its number
// in the text (from 1), its text as written (trimmed of surrounding white
// space) and its own class. A text the parser does not read counts as one
// statement that writes, the whole text (the server reports its fault once
// the text is confirmed and runs). An edit of one row lists no statements.
// Nothing is recorded for a request that was not confirmed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sql/plan.h"
#include "server/http/http.h"

namespace quelt::server {

// The level a request's `confirmed` text confirms: None for "", Write,
// Unscoped; nothing for any other text.
std::optional<db::sql::WriteClass> ConfirmedLevel(const std::string& confirmed);

// The same, answering 400 for another text.
std::optional<db::sql::WriteClass> ConfirmedLevelOr400(ResponseWriter& w, const std::string& confirmed);

// The 409 answer with that verdict and no statements (an edit).
void WriteConfirmWrite(ResponseWriter& w, db::sql::WriteClass verdict);

// Whether the plan of sql writes beyond what was confirmed; answers 409 then.
bool RefusedUnconfirmed(ResponseWriter& w, const db::sql::Plan& plan, std::string_view sql,
                        db::sql::WriteClass confirmed);

}  // namespace quelt::server
