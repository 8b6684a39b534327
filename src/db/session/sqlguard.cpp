#include "db/session/sqlguard.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace quelt::db {
namespace {

// Functions that act outside the database, or on other sessions, and that
// PostgreSQL runs in a read-only transaction. Names starting with "dblink"
// "dblink_" and "pg_stat_reset" are refused too, and dblink itself.
constexpr std::array kDeniedFunctions = {
    "pg_terminate_backend",
    "pg_cancel_backend",
    "pg_reload_conf",
    "pg_rotate_logfile",
    "pg_rotate_logfile_old",
    "pg_log_backend_memory_contexts",
    "pg_promote",
    "pg_switch_wal",
    "pg_switch_xlog",
    "pg_create_restore_point",
    "pg_start_backup",
    "pg_stop_backup",
    "pg_backup_start",
    "pg_backup_stop",
    "pg_wal_replay_pause",
    "pg_wal_replay_resume",
    "pg_xlog_replay_pause",
    "pg_xlog_replay_resume",
    "pg_create_physical_replication_slot",
    "pg_create_logical_replication_slot",
    "pg_drop_replication_slot",
    "pg_copy_physical_replication_slot",
    "pg_copy_logical_replication_slot",
    "pg_replication_slot_advance",
    "pg_logical_slot_get_changes",
    "pg_logical_slot_get_binary_changes",
    "pg_logical_emit_message",
    "pg_replication_origin_create",
    "pg_replication_origin_drop",
    "pg_replication_origin_advance",
    "pg_replication_origin_session_setup",
    "pg_replication_origin_session_reset",
    "pg_replication_origin_xact_setup",
    "pg_replication_origin_xact_reset",
    "pg_stat_statements_reset",
    "pg_file_write",
    "pg_file_rename",
    "pg_file_unlink",
    "pg_file_sync",
    "pg_notify",
    "lo_export",
    "lo_import",
    // They run SQL given as text, which this check cannot see.
    "query_to_xml",
    "query_to_xmlschema",
    "query_to_xml_and_xmlschema",
    "ts_stat",
    "ts_rewrite",
};

bool Denied(const std::string& name) {
  if (name == "dblink" || name.starts_with("dblink_") || name.starts_with("pg_stat_reset"))
    return true;
  return std::find(kDeniedFunctions.begin(), kDeniedFunctions.end(), name) !=
         kDeniedFunctions.end();
}

struct Token {
  enum Kind { Word, Quoted, String, Punct } kind;
  std::string text;  // Word: lower-cased; Quoted: the name, lower-cased; Punct: the character
};

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsIdentStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool IsIdentCont(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The name of a U&"..." identifier: \XXXX and \+XXXXXX escapes (with the
// escape character esc) decoded, esc doubled is esc itself.
std::string DecodeUnicodeName(std::string_view raw, char esc) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != esc) {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == esc) {
      out.push_back(esc);
      ++i;
      continue;
    }
    size_t digits = 4, from = i + 1;
    if (from < raw.size() && raw[from] == '+') {
      digits = 6;
      ++from;
    }
    uint32_t cp = 0;
    bool ok = from + digits <= raw.size();
    for (size_t k = 0; ok && k < digits; ++k) {
      int v = HexValue(raw[from + k]);
      if (v < 0) ok = false;
      else cp = cp * 16 + static_cast<uint32_t>(v);
    }
    if (!ok) {  // the server refuses it; keep the text as it is
      out.push_back(raw[i]);
      continue;
    }
    AppendUTF8(out, cp);
    i = from + digits - 1;
  }
  return out;
}

std::string LowerCopy(std::string s) {
  for (char& c : s) c = Lower(c);
  return s;
}

// Splits one statement into tokens the way PostgreSQL's lexer does, with
// '...' strings taking backslash escapes when backslashStrings (a session
// with standard_conforming_strings off). Unterminated quotes and comments run
// to the end.
class Lexer {
 public:
  Lexer(std::string_view sql, bool backslashStrings) : s_(sql), bs_(backslashStrings) {}

  std::vector<Token> Run() {
    while (i_ < s_.size()) Step();
    return std::move(out_);
  }

 private:
  unsigned char At(size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0; }

  void Step() {
    unsigned char c = At(i_);
    if (IsSpace(c)) {
      ++i_;
    } else if (c == '-' && At(i_ + 1) == '-') {
      // A line comment ends at a line feed or a carriage return.
      while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
    } else if (c == '/' && At(i_ + 1) == '*') {
      BlockComment();
    } else if (c == '\'') {
      String(bs_);
    } else if (c == '"') {
      out_.push_back(Token{Token::Quoted, LowerCopy(QuotedName())});
    } else if (c == '$') {
      Dollar();
    } else if (IsDigit(c) || (c == '.' && IsDigit(At(i_ + 1)))) {
      Number();
    } else if (IsIdentStart(c)) {
      Word();
    } else {
      out_.push_back(Token{Token::Punct, std::string(1, static_cast<char>(c))});
      ++i_;
    }
  }

  void BlockComment() {
    int depth = 1;
    i_ += 2;
    while (i_ < s_.size() && depth > 0) {
      if (s_[i_] == '/' && At(i_ + 1) == '*') {
        ++depth;
        i_ += 2;
      } else if (s_[i_] == '*' && At(i_ + 1) == '/') {
        --depth;
        i_ += 2;
      } else {
        ++i_;
      }
    }
  }

  // A '...' string at i_; backslash escapes the next character when escapes.
  void String(bool escapes) {
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (escapes && c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\'') {
        if (At(i_ + 1) == '\'') {
          i_ += 2;
          continue;
        }
        ++i_;
        break;
      }
      ++i_;
    }
    out_.push_back(Token{Token::String, ""});
  }

  // The raw text of a "..." identifier at i_, doubled quotes undone.
  std::string QuotedName() {
    std::string name;
    ++i_;
    while (i_ < s_.size()) {
      if (s_[i_] == '"') {
        if (At(i_ + 1) == '"') {
          name.push_back('"');
          i_ += 2;
          continue;
        }
        ++i_;
        break;
      }
      name.push_back(s_[i_++]);
    }
    return name;
  }

  // $tag$...$tag$ (a quoted body) or a lone $ (a parameter such as $1).
  void Dollar() {
    size_t j = i_ + 1;
    if (IsIdentStart(At(j)))
      while (j < s_.size() && IsIdentCont(At(j)) && At(j) != '$') ++j;
    if (At(j) != '$') {
      out_.push_back(Token{Token::Punct, "$"});
      ++i_;
      return;
    }
    std::string_view tag = s_.substr(i_, j - i_ + 1);
    size_t close = s_.find(tag, j + 1);
    i_ = close == std::string_view::npos ? s_.size() : close + tag.size();
    out_.push_back(Token{Token::String, ""});
  }

  // Digits, a fraction and an exponent; a name glued to a number is a token
  // of its own, as the server reads it.
  void Number() {
    while (IsDigit(At(i_))) ++i_;
    if (At(i_) == '.' && At(i_ + 1) != '.') {
      ++i_;
      while (IsDigit(At(i_))) ++i_;
    }
    if ((At(i_) == 'e' || At(i_) == 'E') &&
        (IsDigit(At(i_ + 1)) || ((At(i_ + 1) == '+' || At(i_ + 1) == '-') && IsDigit(At(i_ + 2))))) {
      i_ += 2;
      while (IsDigit(At(i_))) ++i_;
    }
    out_.push_back(Token{Token::Punct, "0"});
  }

  void Word() {
    size_t b = i_;
    while (i_ < s_.size() && IsIdentCont(At(i_))) ++i_;
    std::string w = LowerCopy(std::string(s_.substr(b, i_ - b)));
    // E'...' takes backslash escapes whatever the setting; B'', X'', N''
    // and U&'...' are strings without them.
    if (At(i_) == '\'' && w.size() == 1) {
      if (w == "e") return String(true);
      if (w == "b" || w == "x" || w == "n") return String(false);
    }
    if (w == "u" && At(i_) == '&' && (At(i_ + 1) == '\'' || At(i_ + 1) == '"')) {
      ++i_;
      if (At(i_) == '\'') return String(false);
      std::string raw = QuotedName();
      out_.push_back(Token{Token::Quoted, LowerCopy(DecodeUnicodeName(raw, UnicodeEscape()))});
      return;
    }
    out_.push_back(Token{Token::Word, std::move(w)});
  }

  // The character of a UESCAPE 'c' clause after a U&"..." name, else '\'.
  char UnicodeEscape() {
    size_t j = i_;
    while (j < s_.size() && IsSpace(At(j))) ++j;
    std::string kw;
    while (j < s_.size() && IsIdentCont(At(j))) kw.push_back(Lower(s_[j++]));
    if (kw != "uescape") return '\\';
    while (j < s_.size() && IsSpace(At(j))) ++j;
    if (At(j) == '\'' && At(j + 2) == '\'') return s_[j + 1];
    return '\\';
  }

  std::string_view s_;
  bool bs_;
  size_t i_ = 0;
  std::vector<Token> out_;
};

bool IsWord(const Token& t, std::string_view w) { return t.kind == Token::Word && t.text == w; }

std::string Refusal(std::string_view what) { return "read-only: " + std::string(what) + " is not allowed"; }

// COPY to or from anything but the client (STDOUT, STDIN).
std::optional<std::string> CheckCopy(const std::vector<Token>& toks) {
  int depth = 0;
  for (size_t i = 1; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind == Token::Punct && t.text == "(") ++depth;
    if (t.kind == Token::Punct && t.text == ")") --depth;
    if (depth != 0 || !(IsWord(t, "to") || IsWord(t, "from"))) continue;
    std::string dir = t.text == "to" ? "TO" : "FROM";
    if (i + 1 >= toks.size()) return std::nullopt;
    const Token& target = toks[i + 1];
    if (IsWord(target, "stdout") || IsWord(target, "stdin")) return std::nullopt;
    if (IsWord(target, "program")) return Refusal("COPY ... " + dir + " PROGRAM");
    return Refusal("COPY ... " + dir + " a server file");
  }
  return std::nullopt;
}

std::optional<std::string> Check(const std::vector<Token>& toks) {
  if (toks.empty()) return std::nullopt;
  const Token& first = toks.front();
  if (first.kind == Token::Word) {
    if (first.text == "copy")
      if (auto r = CheckCopy(toks)) return r;
    for (const char* kw : {"do", "load", "checkpoint", "notify"}) {
      if (first.text == kw) {
        std::string upper(kw);
        for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
        return Refusal(upper);
      }
    }
  }
  for (const auto& t : toks)
    if ((t.kind == Token::Word || t.kind == Token::Quoted) && Denied(t.text)) return Refusal(t.text);
  return std::nullopt;
}

}  // namespace

base::Status GuardReadOnly(std::string_view statement) {
  for (bool backslash : {false, true})
    if (auto r = Check(Lexer(statement, backslash).Run())) return base::Fail(*r);
  return {};
}

bool CommitsTransaction(std::string_view statement) {
  for (bool backslash : {false, true}) {
    auto toks = Lexer(statement, backslash).Run();
    if (toks.empty()) continue;
    if (IsWord(toks[0], "commit") || IsWord(toks[0], "end")) return true;
    if (toks.size() > 1 && IsWord(toks[0], "prepare") && IsWord(toks[1], "transaction")) return true;
  }
  return false;
}

}  // namespace quelt::db
