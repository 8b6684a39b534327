#include "db/pg/parse.h"

#include <string>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <pg_query.h>

namespace quelt::db::pg {

namespace {

constexpr std::size_t kMaxTreeDepth = 2000;

// libpg_query reads a C string: a NUL inside the text would end it early, so
// such text is refused rather than judged on its first part.
base::Result<std::string> CString(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return base::Fail("sql text contains a NUL byte");
  return std::string(sql);
}

base::Error ParserError(const PgQueryError& e) {
  if (e.cursorpos > 0) return base::Error(fmt::format("{} at position {}", e.message, e.cursorpos));
  return base::Error(e.message ? e.message : "parse error");
}

// libpg_query leaves stmt_len 0 for a statement that runs to the end of the text.
std::size_t RangeLength(std::size_t offset, long len, std::size_t total) {
  if (len > 0) return static_cast<std::size_t>(len);
  return offset < total ? total - offset : 0;
}

}  // namespace

base::Result<std::vector<ParsedStatement>> ParseStatements(std::string_view sql) {
  auto text = CString(sql);
  if (!text) return base::Fail(text.error());
  PgQueryParseResult r = pg_query_parse(text->c_str());
  struct Free {
    PgQueryParseResult& r;
    ~Free() { pg_query_free_parse_result(r); }
  } freeResult{r};
  if (r.error) return base::Fail(ParserError(*r.error));

  // A tree is far deeper than Boost.JSON's default limit of 32 levels (a
  // handful of nested subqueries reach it); this limit only stops a text
  // nested beyond any real query, which is then refused.
  boost::json::parse_options options;
  options.max_depth = kMaxTreeDepth;
  boost::system::error_code ec;
  boost::json::value doc =
      boost::json::parse(r.parse_tree ? r.parse_tree : "{}", ec, boost::json::storage_ptr(), options);
  if (ec || !doc.is_object()) return base::Fail("parse tree: unreadable output of the parser");
  std::vector<ParsedStatement> out;
  const auto* stmts = doc.as_object().if_contains("stmts");
  if (!stmts || !stmts->is_array()) return out;
  for (const auto& raw : stmts->as_array()) {
    if (!raw.is_object()) return base::Fail("parse tree: unexpected statement entry");
    const auto& o = raw.as_object();
    ParsedStatement st;
    if (const auto* loc = o.if_contains("stmt_location"); loc && loc->is_int64())
      st.offset = static_cast<std::size_t>(loc->as_int64());
    long len = 0;
    if (const auto* l = o.if_contains("stmt_len"); l && l->is_int64()) len = static_cast<long>(l->as_int64());
    st.length = RangeLength(st.offset, len, sql.size());
    if (const auto* node = o.if_contains("stmt")) st.tree = *node;
    out.push_back(std::move(st));
  }
  return out;
}

base::Result<std::vector<StatementRange>> SplitStatements(std::string_view sql) {
  auto text = CString(sql);
  if (!text) return base::Fail(text.error());
  PgQuerySplitResult r = pg_query_split_with_scanner(text->c_str());
  struct Free {
    PgQuerySplitResult& r;
    ~Free() { pg_query_free_split_result(r); }
  } freeResult{r};
  if (r.error) return base::Fail(ParserError(*r.error));
  std::vector<StatementRange> out;
  out.reserve(static_cast<std::size_t>(r.n_stmts));
  for (int i = 0; i < r.n_stmts; ++i) {
    StatementRange s;
    s.offset = static_cast<std::size_t>(r.stmts[i]->stmt_location);
    s.length = RangeLength(s.offset, r.stmts[i]->stmt_len, sql.size());
    out.push_back(s);
  }
  return out;
}

std::string_view NodeKind(const boost::json::value& node) {
  if (!node.is_object() || node.as_object().size() != 1) return {};
  return node.as_object().begin()->key();
}

}  // namespace quelt::db::pg
