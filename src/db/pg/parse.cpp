#include "db/pg/parse.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <pg_query.h>

#include "base/utf8.h"

namespace quelt::db::pg {

namespace {

// The nesting a statement may have (NestingBound) to be parsed at all.
// PostgreSQL 15's parser writes its tree recursively, taking up to ~140
// bytes of stack and 3 levels of JSON per counted token (measured over
// chains of operators, NOT, casts, CASE, subqueries, function calls, rows,
// arrays, set operations, joins); so an accepted statement's output takes
// under 3 MiB of stack and its tree under kMaxTreeDepth levels. (Nesting
// that grows the parser's own stack, such as CASE in CASE, ends far below
// this at the parser's limit: "memory exhausted".)
constexpr std::size_t kMaxNesting = 10000;
// Reading the tree (Boost.JSON parses recursively, ~85 bytes a level), fn's
// walks over it (the read-only guard's takes ~900 bytes a level in an
// instrumented debug build, ~36 MiB at this depth) and its destruction take
// their stack per JSON level.
constexpr std::size_t kMaxTreeDepth = 4 * kMaxNesting + 64;
// Trees handed back to the caller (ParseStatements) are walked, copied and
// destroyed on the caller's own stack: a thread's default is the stack
// limit, often 8 MiB but 2 MiB when it is unlimited. At this depth the
// guard's walk takes 2.3 MiB instrumented, well under 1 MiB optimised.
constexpr std::size_t kMaxKeptTreeDepth = 2560;
// The stack ForEachStatement runs on. It is reserved, not touched: a
// statement uses what its depth needs.
constexpr std::size_t kParseStack = std::size_t(128) << 20;
// A text this short is parsed on the caller's own stack: each level of
// nesting takes a byte of text at least, so it nests under 256 levels, some
// 770 levels of JSON (the guard's walk, instrumented, under 0.7 MiB), and
// spares the thread of its own that a longer one gets.
constexpr std::size_t kInlineText = 256;
// How much text is scanned at a time; a statement, or a single token, that
// does not fit makes the window grow.
constexpr std::size_t kScanWindow = 64 * 1024;

// libpg_query reads a C string: a NUL inside the text would end it early, so
// such text is refused rather than judged on its first part.
base::Status NoNul(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return base::Fail("sql text contains a NUL byte");
  return {};
}

base::Result<std::string> CString(std::string_view sql) {
  if (auto s = NoNul(sql); !s) return std::unexpected(s.error());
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
  // The library gives a U&'...' string and a U&"..." identifier an empty
  // or one-byte range. Such a token runs on to the next token (or the end
  // of the text), less the white space in front of that: the scanner reads
  // no comment into it, and it ends in its closing quote.
  for (std::size_t i = 0; i < out.size(); ++i) {
    Token& t = out[i];
    if (!t.Is(TokenKind::UIdent) && !t.Is(TokenKind::USConst)) continue;
    std::size_t end = i + 1 < out.size() ? out[i + 1].start : text.size();
    while (end > t.start && std::strchr(" \t\n\r\f\v", text[end - 1]) && text[end - 1] != '\0') end--;
    if (end > t.end) t.end = end;
  }
  return out;
}

// Whether the library numbers the tokens as TokenKind says (a library built
// for another PostgreSQL grammar numbers them otherwise).
bool NumberingMatches() {
  static const bool kMatches = [] {
    const std::string probe =
        "( ) , ; [ \\ ] x U&\"x\" 1.5 'x' U&'x' b'1' x'1' 1 $1 -- c\n/* c */ abort atomic begin case commit copy "
        "create end except function intersect or prepare procedure release replace reset rollback savepoint set "
        "start union";
    const TokenKind want[] = {
        TokenKind::OpenParen, TokenKind::CloseParen, TokenKind::Comma,     TokenKind::Semicolon,
        TokenKind::OpenBracket, TokenKind::Backslash, TokenKind::CloseBracket, TokenKind::Ident,
        TokenKind::UIdent,    TokenKind::FConst,     TokenKind::SConst,    TokenKind::USConst,
        TokenKind::BConst,    TokenKind::XConst,     TokenKind::IConst,    TokenKind::Param,
        TokenKind::SQLComment, TokenKind::CComment,  TokenKind::Abort,     TokenKind::Atomic,
        TokenKind::Begin,     TokenKind::Case,       TokenKind::Commit,    TokenKind::Copy,
        TokenKind::Create,    TokenKind::End,        TokenKind::Except,    TokenKind::Function,
        TokenKind::Intersect, TokenKind::Or,         TokenKind::Prepare,   TokenKind::Procedure,
        TokenKind::Release,   TokenKind::Replace,    TokenKind::Reset,     TokenKind::Rollback,
        TokenKind::Savepoint, TokenKind::Set,        TokenKind::Start,     TokenKind::Union};
    auto got = RawScan(probe, nullptr);
    if (!got || got->size() != std::size(want)) return false;
    for (std::size_t i = 0; i < std::size(want); ++i)
      if (!(*got)[i].Is(want[i])) return false;
    return true;
  }();
  return kMatches;
}

// Feeds a statement's tokens one at a time: tells where it ends (as
// db::StatementEnd does: at a semicolon outside parentheses and outside the
// BEGIN ATOMIC ... END body of CREATE FUNCTION / PROCEDURE) and bounds how
// deeply it nests (NestingBound).
class Cutter {
 public:
  // Takes the next token; true when it is the semicolon that ends the
  // statement (which the cutter then forgets, ready for the next one).
  bool Feed(const Token& t) {
    if (t.IsComment()) return false;
    if (!code_) {
      code_ = true;
      routine_ = t.Is(TokenKind::Create);
    }
    if (t.Is(TokenKind::Semicolon) && parens_ == 0 && body_ == 0) return true;
    if (t.Is(TokenKind::OpenParen)) {
      parens_++;
    } else if (t.Is(TokenKind::CloseParen)) {
      if (parens_ > 0) parens_--;
    } else if (routine_ && parens_ == 0) {
      if (body_ == 0 && afterBegin_ && t.Is(TokenKind::Atomic)) body_ = 1;
      else if (body_ > 0 && t.Is(TokenKind::Case)) body_++;
      else if (body_ > 0 && t.Is(TokenKind::End)) body_--;
    }
    afterBegin_ = t.Is(TokenKind::Begin);
    tokens_++;
    Count(t);
    return false;
  }
  // The statement's tokens so far, comments and its semicolon aside.
  std::size_t Tokens() const { return tokens_; }
  // Whether the statement holds a token (not only comments).
  bool HasCode() const { return code_; }
  // NestingBound of the statement's tokens so far.
  std::size_t Bound() const {
    std::size_t inner = 0;
    for (auto l = levels_.rbegin(); l != levels_.rend(); ++l) inner = l->Bound(inner);
    return inner;
  }
  void Reset() {
    code_ = routine_ = afterBegin_ = false;
    parens_ = body_ = 0;
    tokens_ = 0;
    levels_.assign(1, Level{});
  }

 private:
  // A bracket (or the statement itself) being read.
  struct Level {
    std::size_t item = 0;   // tokens that may nest, in the current item
    std::size_t child = 0;  // the deepest bracket in the current item
    std::size_t best = 0;   // the deepest item so far
    std::size_t setOps = 0;
    void EndItem() {
      best = std::max(best, item + child);
      item = child = 0;
    }
    // With an innermost bracket still open of bound inner.
    std::size_t Bound(std::size_t inner) const {
      return 1 + setOps + std::max(best, item + std::max(child, inner));
    }
  };

  static bool Leaf(const Token& t) {
    switch (static_cast<TokenKind>(t.kind)) {
      case TokenKind::Ident: case TokenKind::UIdent: case TokenKind::FConst: case TokenKind::SConst:
      case TokenKind::USConst: case TokenKind::BConst: case TokenKind::XConst: case TokenKind::IConst:
      case TokenKind::Param:
        return true;
      default:
        return false;
    }
  }

  void Count(const Token& t) {
    if (Leaf(t)) return;
    Level& l = levels_.back();
    if (t.Is(TokenKind::Comma) || t.Is(TokenKind::Semicolon)) return l.EndItem();
    if (t.Is(TokenKind::CloseParen) || t.Is(TokenKind::CloseBracket)) {
      if (levels_.size() == 1) return;
      std::size_t b = l.Bound(0);
      levels_.pop_back();
      levels_.back().child = std::max(levels_.back().child, b);
      return;
    }
    if (t.Is(TokenKind::Union) || t.Is(TokenKind::Intersect) || t.Is(TokenKind::Except)) {
      // The operands are siblings under the operation's node, whichever way
      // a chain of them groups: each starts its own item.
      l.setOps++;
      return l.EndItem();
    }
    l.item++;
    if (t.Is(TokenKind::OpenParen) || t.Is(TokenKind::OpenBracket)) levels_.emplace_back();
  }

  bool code_ = false, routine_ = false, afterBegin_ = false;
  int parens_ = 0, body_ = 0;
  std::size_t tokens_ = 0;
  std::vector<Level> levels_ = std::vector<Level>(1);
};

// Whether the scanner surely reads a text cut just after t as it reads the
// whole: no token holds these characters but a comment or a quoted text,
// and a cut inside those does not leave them tokens of their own.
bool CutsSafely(const Token& t) {
  for (TokenKind k : {TokenKind::Semicolon, TokenKind::Comma, TokenKind::OpenParen, TokenKind::CloseParen,
                      TokenKind::OpenBracket, TokenKind::CloseBracket})
    if (t.Is(k)) return true;
  return false;
}

using StatementFn = std::function<base::Status(ParsedStatement&&)>;
// What is done with the parser's output of one cut: its JSON, and the
// cut's place in the whole text.
using OutputFn = std::function<base::Status(const char* json, std::size_t offset, std::size_t length)>;

// Parses sql[offset, offset + length), the text of one statement as the
// scanner cut it (or the rest of a text whose scan fails in it), whose
// tokens' NestingBound is bound, and hands the parser's output to read.
base::Status ParseCut(std::string_view sql, std::size_t offset, std::size_t length, std::size_t bound,
                      const OutputFn& read) {
  if (bound > kMaxNesting) return base::Fail(kNestedTooDeeply);
  const std::string text(sql.substr(offset, length));
  PgQueryParseResult r = pg_query_parse(text.c_str());
  struct Free {
    PgQueryParseResult& r;
    ~Free() { pg_query_free_parse_result(r); }
  } freeResult{r};
  if (r.error) {
    PgQueryError e = *r.error;
    if (e.cursorpos > 0)
      e.cursorpos += static_cast<int>(base::CountLeadBytes(sql.substr(0, offset)));
    return base::Fail(ParserError(e));
  }
  return read(r.parse_tree ? r.parse_tree : "{}", offset, length);
}

// The reader of the parser's output into trees, handed to fn one statement
// at a time.
OutputFn TreeReader(std::size_t maxDepth, const StatementFn& fn) {
  return [maxDepth, &fn](const char* json, std::size_t offset, std::size_t length) -> base::Status {
    // A tree is far deeper than Boost.JSON's default limit of 32 levels (a
    // handful of nested subqueries reach it).
    boost::json::parse_options options;
    options.max_depth = maxDepth;
    boost::system::error_code ec;
    // The trees of a batch share one arena, freed with the last of them: a
    // tree is many small allocations, and freeing them one by one costs more
    // than the parse.
    boost::json::value doc = boost::json::parse(
        json, ec, boost::json::make_shared_resource<boost::json::monotonic_resource>(), options);
    if (ec == boost::json::error::too_deep) return base::Fail(kNestedTooDeeply);
    if (ec || !doc.is_object()) return base::Fail("parse tree: unreadable output of the parser");
    auto* stmts = doc.as_object().if_contains("stmts");
    if (!stmts) return {};
    if (!stmts->is_array()) return base::Fail("parse tree: unexpected statement list");
    for (auto& raw : stmts->as_array()) {
      if (!raw.is_object()) return base::Fail("parse tree: unexpected statement entry");
      auto& o = raw.as_object();
      std::size_t at = 0;
      if (const auto* loc = o.if_contains("stmt_location"); loc && loc->is_int64())
        at = static_cast<std::size_t>(loc->as_int64());
      long len = 0;
      if (const auto* l = o.if_contains("stmt_len"); l && l->is_int64()) len = static_cast<long>(l->as_int64());
      // The tree is moved with its arena: an assignment to a value of
      // another storage would copy the whole tree onto the heap.
      auto* node = o.if_contains("stmt");
      ParsedStatement st{offset + at, RangeLength(at, len, length),
                         node ? boost::json::value(std::move(*node)) : boost::json::value()};
      if (auto s = fn(std::move(st)); !s) return s;
    }
    return {};
  };
}

// Compares the parser's output of a text, as it is read, with a statement's
// tree, byte positions aside (the keys "location", "stmt_location" and
// "stmt_len" at any level): the output must hold exactly one statement,
// whose "stmt" is that tree member for member, in order. A handler of
// Boost.JSON's event parser: no second tree is built, and its stack is a
// vector, whatever the depth.
class TreeMatch {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  explicit TreeMatch(const boost::json::value& want) : want_(want) {}
  // Whether the whole output was read and matched.
  bool Matched() const { return !differs_ && statements_ == 1 && sawStatement_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) {
    if (Skipping(true)) return true;
    if (stack_.empty()) return Push({Kind::Root});
    if (stack_.back().kind == Kind::Statements) {
      if (++statements_ > 1) return Differ(ec);
      return Push({Kind::Entry});
    }
    const boost::json::value* want = Want();
    if (!want || !want->is_object()) return Differ(ec);
    return Push({Kind::Object, &want->get_object()});
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    if (skip_ > 0) return --skip_, true;
    Frame& f = stack_.back();
    if (f.kind == Kind::Object) {
      for (; f.next < f.object->size(); ++f.next)
        if (!Positional((f.object->begin() + f.next)->key())) return Differ(ec);
    }
    stack_.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {
    if (Skipping(true)) return true;
    if (!stack_.empty() && stack_.back().kind == Kind::Root && statementList_) {
      statementList_ = false;
      return Push({Kind::Statements});
    }
    const boost::json::value* want = Want();
    if (!want || !want->is_array()) return Differ(ec);
    return Push({Kind::Array, nullptr, &want->get_array()});
  }
  bool on_array_end(std::size_t, boost::system::error_code& ec) {
    if (skip_ > 0) return --skip_, true;
    const Frame& f = stack_.back();
    if (f.kind == Kind::Array && f.next != f.array->size()) return Differ(ec);
    stack_.pop_back();
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
    text_.append(s);
    const std::string key = std::exchange(text_, {});
    if (skip_ > 0) return true;
    Frame& f = stack_.back();
    if (f.kind == Kind::Root) {
      if (key == "stmts") statementList_ = true;
      else skipNext_ = true;
      return true;
    }
    if (f.kind == Kind::Entry) {
      if (key == "stmt") {
        sawStatement_ = true;
        wantNext_ = &want_;
      } else {
        skipNext_ = true;
      }
      return true;
    }
    if (Positional(key)) {
      skipNext_ = true;
      return true;
    }
    while (f.next < f.object->size() && Positional((f.object->begin() + f.next)->key())) ++f.next;
    if (f.next >= f.object->size()) return Differ(ec);
    const auto& member = *(f.object->begin() + f.next++);
    if (member.key() != key) return Differ(ec);
    wantNext_ = &member.value();
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0 && !skipNext_) text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
    if (Skipping(false)) return true;
    text_.append(s);
    const std::string got = std::exchange(text_, {});
    const boost::json::value* want = Want();
    return (want && want->is_string() && want->get_string() == got) || Differ(ec);
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t v, std::string_view, boost::system::error_code& ec) { return Scalar(v, ec); }
  bool on_uint64(std::uint64_t v, std::string_view, boost::system::error_code& ec) { return Scalar(v, ec); }
  bool on_double(double v, std::string_view, boost::system::error_code& ec) { return Scalar(v, ec); }
  bool on_bool(bool v, boost::system::error_code& ec) { return Scalar(v, ec); }
  bool on_null(boost::system::error_code& ec) { return Scalar(nullptr, ec); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  enum class Kind { Root, Statements, Entry, Object, Array };
  struct Frame {
    Kind kind;
    const boost::json::object* object = nullptr;
    const boost::json::array* array = nullptr;
    std::size_t next = 0;  // the next member or element to compare
  };

  static bool Positional(std::string_view key) {
    return key == "location" || key == "stmt_location" || key == "stmt_len";
  }
  bool Push(Frame f) {
    stack_.push_back(f);
    return true;
  }
  bool Differ(boost::system::error_code& ec) {
    ec = boost::json::error::syntax;  // any error: the parse stops, and Matched says why
    differs_ = true;
    return false;
  }
  // Whether the value that begins here is skipped (a container opens a
  // level of skipping).
  bool Skipping(bool container) {
    if (skip_ > 0) {
      if (container) ++skip_;
      return true;
    }
    if (!skipNext_) return false;
    skipNext_ = false;
    if (container) skip_ = 1;
    return true;
  }
  // The value of the tree that the value beginning here must equal.
  const boost::json::value* Want() {
    if (stack_.empty()) return nullptr;
    Frame& f = stack_.back();
    if (f.kind == Kind::Array) return f.next < f.array->size() ? &(*f.array)[f.next++] : nullptr;
    if (f.kind == Kind::Object || f.kind == Kind::Entry) return std::exchange(wantNext_, nullptr);
    return nullptr;
  }
  template <typename T>
  bool Scalar(T v, boost::system::error_code& ec) {
    if (Skipping(false)) return true;
    const boost::json::value* want = Want();
    return (want && *want == boost::json::value(v)) || Differ(ec);
  }

  const boost::json::value& want_;
  const boost::json::value* wantNext_ = nullptr;
  std::vector<Frame> stack_;
  std::string text_;
  std::size_t skip_ = 0;
  bool skipNext_ = false;
  bool statementList_ = false;
  bool sawStatement_ = false;
  bool differs_ = false;
  std::size_t statements_ = 0;
};

// Statements cut and not parsed yet: short ones are parsed together, the
// parser taking longer to start than to read a short statement. Their
// trees are siblings, so the deepest of them bounds the batch's nesting.
class Batch {
 public:
  Batch(std::string_view sql, const OutputFn& read) : sql_(sql), read_(read) {}
  // The statement sql[begins, ends) of NestingBound bound comes next.
  base::Status Add(std::size_t begins, std::size_t ends, std::size_t bound) {
    if (bound > kMaxNesting || (held_ && ends - begins_ > kBatchText))
      if (auto s = Flush(); !s) return s;
    if (bound > kMaxNesting) return base::Fail(kNestedTooDeeply);
    if (!held_) {
      begins_ = begins;
      bound_ = 0;
      held_ = true;
    }
    ends_ = ends;
    bound_ = std::max(bound_, bound);
    return {};
  }
  base::Status Flush() {
    if (!held_) return {};
    held_ = false;
    return ParseCut(sql_, begins_, ends_ - begins_, bound_, read_);
  }

 private:
  static constexpr std::size_t kBatchText = 16 * 1024;
  std::string_view sql_;
  const OutputFn& read_;
  bool held_ = false;
  std::size_t begins_ = 0, ends_ = 0, bound_ = 0;
};

// Fails a statement cut of more than maxTokens tokens (when maxTokens is
// set) that is not nested too deeply, which Batch reports first, after
// handing on the statements before it.
base::Status TooLarge(const Cutter& cut, std::size_t maxTokens, Batch& batch) {
  if (maxTokens == 0 || cut.Tokens() <= maxTokens || cut.Bound() > kMaxNesting) return {};
  if (auto s = batch.Flush(); !s) return s;
  return base::Fail(base::Error::WithKind(kTooLarge, fmt::format("too large (more than {} tokens)", maxTokens)));
}

// Cuts sql into statements with the scanner, a window of the text at a
// time (the tokens of a whole long text would take many times its size),
// and parses each on its own.
base::Status EachStatement(std::string_view sql, const OutputFn& read, std::size_t maxTokens = 0) {
  if (auto s = NoNul(sql); !s) return s;
  if (!NumberingMatches()) return base::Fail("scan: the SQL scanner library numbers its tokens unexpectedly");
  Batch batch{sql, read};
  Cutter cut;
  std::size_t begins = 0;  // where the statement being cut begins
  std::size_t pos = 0;     // the tokens before it are fed to cut
  std::size_t want = kScanWindow;
  bool faulty = false;
  while (pos < sql.size()) {
    const std::size_t rest = sql.size() - pos;
    const bool toEnd = want >= rest;
    std::string window(sql.substr(pos, std::min(want, rest)));
    std::size_t errorAt = 0;
    auto tokens = RawScan(window, &errorAt);
    faulty = !tokens;
    if (faulty) {
      // The text before the fault scans; the fault itself may be the cut's.
      window.resize(std::min(errorAt, window.size()));
      tokens = RawScan(window, nullptr);
      if (!tokens) tokens.emplace();
    }
    // A window that runs to the end of the text is read as the whole is;
    // another only through its last token that cuts safely.
    std::size_t usable = tokens->size();
    if (!toEnd)
      while (usable > 0 && !CutsSafely((*tokens)[usable - 1])) usable--;
    if (usable == 0 && !toEnd) {
      want *= 2;
      continue;
    }
    for (std::size_t k = 0; k < usable; ++k) {
      const Token& t = (*tokens)[k];
      if (!cut.Feed(t)) continue;
      if (cut.HasCode()) {
        if (auto s = TooLarge(cut, maxTokens, batch); !s) return s;
        if (auto s = batch.Add(begins, pos + t.start, cut.Bound()); !s) return s;
      }
      begins = pos + t.end;
      cut.Reset();
    }
    if (toEnd) break;
    pos += (*tokens)[usable - 1].end;
    want = kScanWindow;
  }
  if (auto s = batch.Flush(); !s) return s;
  // The last statement, without a semicolon, or the one the scanner's fault
  // is in, whose parse then reports it.
  if (begins < sql.size() && (cut.HasCode() || faulty)) {
    if (auto s = TooLarge(cut, maxTokens, batch); !s) return s;
    return ParseCut(sql, begins, sql.size() - begins, cut.Bound(), read);
  }
  return {};
}

// Runs fn, the parse of sql, on a thread of its own with a stack of
// kParseStack bytes and waits for it (a short text on this thread).
base::Status OnParseStack(std::string_view sql, const std::function<base::Status()>& fn) {
  if (sql.size() <= kInlineText) return fn();
  struct Call {
    const std::function<base::Status()>& fn;
    base::Status result;
    std::exception_ptr thrown;
  } call{fn, {}, nullptr};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return base::FailErrno("parse: thread attributes", rc);
  int rc = pthread_attr_setstacksize(&attr, kParseStack);
  pthread_t thread;
  if (rc == 0)
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* c = static_cast<Call*>(p);
          try {
            c->result = c->fn();
          } catch (...) {
            c->thrown = std::current_exception();
          }
          return nullptr;
        },
        &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::FailErrno("parse: starting the parser's thread", rc);
  pthread_join(thread, nullptr);
  if (call.thrown) std::rethrow_exception(call.thrown);
  return call.result;
}

}  // namespace

base::Result<std::vector<Token>> ScanTokens(std::string_view sql, std::size_t* errorOffset) {
  auto text = CString(sql);
  if (!text) return base::Fail(text.error());
  if (!NumberingMatches()) return base::Fail("scan: the SQL scanner library numbers its tokens unexpectedly");
  return RawScan(*text, errorOffset);
}

std::size_t NestingBound(const Token* begin, const Token* end) {
  Cutter cut;
  for (const Token* t = begin; t != end; ++t) cut.Feed(*t);
  return cut.Bound();
}

namespace {
std::atomic<uint64_t> textsParsed{0};
}  // namespace

uint64_t TextsParsedForTesting() { return textsParsed.load(std::memory_order_relaxed); }

base::Status ForEachStatement(std::string_view sql, const std::function<base::Status(ParsedStatement&&)>& fn,
                              std::size_t maxTokens) {
  textsParsed.fetch_add(1, std::memory_order_relaxed);
  return OnParseStack(sql, [&] { return EachStatement(sql, TreeReader(kMaxTreeDepth, fn), maxTokens); });
}

base::Result<std::vector<ParsedStatement>> ParseStatements(std::string_view sql) {
  std::vector<ParsedStatement> out;
  textsParsed.fetch_add(1, std::memory_order_relaxed);
  auto st = OnParseStack(sql, [&] {
    const StatementFn keep = [&](ParsedStatement&& p) -> base::Status {
      out.push_back(std::move(p));
      return {};
    };
    return EachStatement(sql, TreeReader(kMaxKeptTreeDepth, keep));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

bool ParsesAs(std::string_view sql, const boost::json::value& tree) {
  bool same = false;
  std::size_t cuts = 0;
  const OutputFn match = [&](const char* json, std::size_t, std::size_t) -> base::Status {
    if (++cuts > 1) {
      same = false;
      return base::Fail("a second statement");
    }
    boost::json::parse_options options;
    options.max_depth = kMaxTreeDepth + 8;
    boost::json::basic_parser<TreeMatch> p(options, tree);
    boost::system::error_code ec;
    const std::size_t n = std::strlen(json);
    p.write_some(false, json, n, ec);
    same = !ec && p.handler().Matched();
    return {};
  };
  textsParsed.fetch_add(1, std::memory_order_relaxed);
  auto st = OnParseStack(sql, [&] { return EachStatement(sql, match); });
  return st && same;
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
