#include "db/pg/parse.h"

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <pg_query.h>

#include "base/utf8.h"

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

// The byte offset of a 1-based character position (the parser counts
// characters of UTF-8 text).
std::size_t ByteOffset(std::string_view s, int cursorpos) {
  return cursorpos > 1 ? base::ByteOffsetOfChar(s, static_cast<std::size_t>(cursorpos)) : 0;
}

// A reader of the library's scan output, a protocol-buffers message: a
// repeated field 2 of tokens, each with start (1), end (2), token (4) and
// keyword_kind (5) as varints; fields left out are 0.
class WireReader {
 public:
  WireReader(const std::uint8_t* p, const std::uint8_t* e) : p_(p), e_(e) {}
  bool More() const { return p_ < e_; }
  bool Varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && p_ < e_; shift += 7) {
      std::uint8_t b = *p_++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Reads one field: its number, and its value (varint) or its bytes
  // (length-delimited). Other wire types are skipped.
  bool Field(int& number, std::uint64_t& value, WireReader& bytes) {
    std::uint64_t tag;
    if (!Varint(tag)) return false;
    number = static_cast<int>(tag >> 3);
    switch (tag & 7) {
      case 0:
        return Varint(value);
      case 1:
        if (e_ - p_ < 8) return false;
        p_ += 8;
        return true;
      case 2: {
        std::uint64_t n;
        if (!Varint(n) || n > static_cast<std::uint64_t>(e_ - p_)) return false;
        bytes = WireReader(p_, p_ + n);
        p_ += n;
        return true;
      }
      case 5:
        if (e_ - p_ < 4) return false;
        p_ += 4;
        return true;
      default:
        return false;
    }
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* e_;
};

base::Result<std::vector<Token>> RawScan(const std::string& text, std::size_t* errorOffset) {
  PgQueryScanResult r = pg_query_scan(text.c_str());
  struct Free {
    PgQueryScanResult& r;
    ~Free() { pg_query_free_scan_result(r); }
  } freeResult{r};
  if (r.error) {
    if (errorOffset) *errorOffset = r.error->cursorpos > 0 ? ByteOffset(text, r.error->cursorpos) : 0;
    return base::Fail(r.error->message ? r.error->message : "scan error");
  }
  std::vector<Token> out;
  const auto* data = reinterpret_cast<const std::uint8_t*>(r.pbuf.data);
  WireReader msg(data, data + r.pbuf.len);
  while (msg.More()) {
    int number = 0;
    std::uint64_t value = 0;
    WireReader bytes(nullptr, nullptr);
    if (!msg.Field(number, value, bytes)) return base::Fail("scan: unreadable output of the scanner");
    if (number != 2) continue;
    Token t;
    while (bytes.More()) {
      int f = 0;
      std::uint64_t v = 0;
      WireReader unused(nullptr, nullptr);
      if (!bytes.Field(f, v, unused)) return base::Fail("scan: unreadable output of the scanner");
      if (f == 1) t.start = v;
      else if (f == 2) t.end = v;
      else if (f == 4) t.kind = static_cast<int>(v);
      else if (f == 5) t.keyword = static_cast<int>(v);
    }
    if (t.end < t.start || t.end > text.size()) return base::Fail("scan: token out of range");
    out.push_back(t);
  }
  return out;
}

// Whether the library numbers the tokens as TokenKind says (a library built
// for another PostgreSQL grammar numbers them otherwise).
bool NumberingMatches() {
  static const bool kMatches = [] {
    const std::string probe =
        "( ) ; \\ -- c\n/* c */ abort atomic begin case commit copy create end function or prepare procedure release "
        "replace reset rollback savepoint set start";
    const TokenKind want[] = {TokenKind::OpenParen, TokenKind::CloseParen, TokenKind::Semicolon, TokenKind::Backslash,
                              TokenKind::SQLComment, TokenKind::CComment, TokenKind::Abort, TokenKind::Atomic,
                              TokenKind::Begin, TokenKind::Case, TokenKind::Commit, TokenKind::Copy,
                              TokenKind::Create, TokenKind::End, TokenKind::Function, TokenKind::Or,
                              TokenKind::Prepare, TokenKind::Procedure, TokenKind::Release, TokenKind::Replace,
                              TokenKind::Reset, TokenKind::Rollback, TokenKind::Savepoint, TokenKind::Set,
                              TokenKind::Start};
    auto got = RawScan(probe, nullptr);
    if (!got || got->size() != std::size(want)) return false;
    for (std::size_t i = 0; i < std::size(want); ++i)
      if (!(*got)[i].Is(want[i])) return false;
    return true;
  }();
  return kMatches;
}

}  // namespace

base::Result<std::vector<Token>> ScanTokens(std::string_view sql, std::size_t* errorOffset) {
  auto text = CString(sql);
  if (!text) return base::Fail(text.error());
  if (!NumberingMatches()) return base::Fail("scan: the SQL scanner library numbers its tokens unexpectedly");
  return RawScan(*text, errorOffset);
}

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
