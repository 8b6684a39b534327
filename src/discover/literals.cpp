// Settings written as code: PostgreSQL URL literals in knexfile.js,
// knexfile.ts and datasource.ts, and in config.php / database.php the
// Laravel pgsql connection array and PDO DSN literals.
#include <set>

#include "discover/connstr.h"
#include "discover/regex.h"
#include "discover/scan.h"
#include "discover/text.h"

namespace quelt::discover {
namespace {

// The match limits bound the search itself, while kMaxURLCandidates bounds the results. Repeated
// or unparsable URLs use up matches but not candidates.
constexpr size_t kMaxURLMatches = 8;
constexpr size_t kMaxURLCandidates = 4;
constexpr size_t kMaxPDOMatches = 4;
constexpr size_t kMaxLaravelAttempts = 32;

const RE2& URLLiteral() {
  static const RE2 kRe(R"re(postgres(?:ql)?(?:\+[a-z0-9]+)?://[^\s"'`,)}\]]+)re", ByteOptions());
  return kRe;
}

const RE2& PdoLiteral() {
  static const RE2 kRe(R"re(["']pgsql:[^"']{1,512}["'])re", ByteOptions());
  return kRe;
}

const RE2& LaravelEntry() {
  static const RE2 kRe(R"re(["'](\w+)["']\s*=>\s*["']([^"']*)["'])re", ByteOptions());
  return kRe;
}

// Group 1 is the variable, group 2 a quoted default and group 3 a bare one, as in env('DB_PORT',
// 5432). Without a default both are empty.
const RE2& LaravelEnvCall() {
  static const RE2 kRe(R"re(env\(\s*["'](\w+)["']\s*,?\s*(?:["']([^"']*)["']|([\w.]*))\s*\))re",
                      ByteOptions());
  return kRe;
}

void LiteralURLCandidates(std::string_view text, const std::string& rel, const std::string& prefix,
                          const std::string& eco, Collector& out) {
  std::set<std::string, std::less<>> met;
  size_t made = 0, matches = 0, pos = 0;
  Match m;
  while (matches < kMaxURLMatches && pos <= text.size() && FindAt(URLLiteral(), text, pos, m)) {
    ++matches;
    pos = m.end;
    // The loop goes on without parsing once enough candidates are made, and ends at the match
    // limit or the last match.
    if (made >= kMaxURLCandidates || out.Full()) continue;
    std::string_view lit = m.groups[0];
    // met holds views into text, not copies, or its own strings; either way a literal that occurs
    // twice is parsed once.
    if (!met.emplace(lit).second) continue;
    auto p = ParseAnyURL(Cut(lit));
    if (!p) continue;
    ++made;
    Candidate c;
    c.Conn = std::move(p->conn);
    c.Ecosystem = eco;
    std::string formWord;
    c.Warnings = FinishURLCandidate(c.Conn, p->flavor, formWord);
    // The caller's ecosystem takes precedence, and the word from FinishURLCandidate fills in when
    // eco is empty.
    if (c.Ecosystem.empty()) c.Ecosystem = formWord;
    c.Conn.Name = c.Conn.Database + " (" + rel + ")";
    // The number counts candidates made, not matches, so skipped literals leave no gaps in the
    // IDs.
    c.ID = prefix + "#url" + std::to_string(made);
    c.Source = rel;
    out.Add(std::move(c));
  }
}

// Returns at most t.size() for a start within the text, so the substr calls in LaravelArray stay
// in range even when the text ends early.
size_t SkipBlank(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

// The body of the array in 'pgsql' => [ ... ], or nothing.
std::optional<std::string_view> LaravelArray(std::string_view text) {
  for (std::string_view needle : {std::string_view("'pgsql'"), std::string_view("\"pgsql\"")}) {
    size_t pos = 0;
    // Each attempt may walk to the end of the file; a real configuration
    // has one or two such arrays, a hostile file thousands of open ones.
    for (size_t attempts = 0; attempts < kMaxLaravelAttempts;) {
      size_t p = text.find(needle, pos);
      if (p == std::string_view::npos) break;
      pos = p + needle.size();
      size_t j = SkipBlank(text, pos);
      // The quoted word also occurs as a plain value, as in 'default' => 'pgsql', so it counts
      // only when "=>" and "[" follow. Other occurrences don't use up an attempt.
      if (text.substr(j, 2) != "=>") continue;
      j = SkipBlank(text, j + 2);
      if (j >= text.size() || text[j] != '[') continue;
      ++attempts;
      auto body = PyBraceBody(text.substr(j));
      if (body && !body->empty()) return body;
    }
  }
  return std::nullopt;
}

// Plain string entries are collected first and env() calls are laid over them. Both fill the same
// map, from which the connection fields are then read.
std::optional<Candidate> LaravelPgsqlCandidate(const ScanCtx& ctx, const std::string& rel,
                                               std::string_view text) {
  auto body = LaravelArray(text);
  if (!body) return std::nullopt;
  std::map<std::string, std::string> entries;
  Match m;
  for (size_t pos = 0; pos <= body->size() && FindAt(LaravelEntry(), *body, pos, m); pos = m.end)
    entries[Lower(m.groups[1])] = std::string(m.groups[2]);
  static const std::map<std::string, std::string, std::less<>> kVarToKey = {
      {"DB_HOST", "host"},         {"DB_PORT", "port"},         {"DB_DATABASE", "database"},
      {"DB_USERNAME", "username"}, {"DB_PASSWORD", "password"}, {"DB_SSLMODE", "sslmode"}};
  // The entry is chosen by the variable's name, not by the array key beside the call, so env()
  // calls with names outside kVarToKey have no effect.
  for (size_t pos = 0; pos <= body->size() && FindAt(LaravelEnvCall(), *body, pos, m); pos = m.end) {
    auto key = kVarToKey.find(m.groups[1]);
    if (key == kVarToKey.end()) continue;
    std::string v = ctx.LookupVar(std::string(m.groups[1]));
    // A set variable wins over the default written in the file. With DB_PORT unset, env('DB_PORT',
    // '5433') gives "5433" from group 2.
    if (v.empty()) v = !m.groups[2].empty() ? std::string(m.groups[2]) : std::string(m.groups[3]);
    entries[key->second] = v;
  }
  auto get = [&](const char* k) {
    auto it = entries.find(k);
    return it == entries.end() ? std::string() : Cut(it->second);
  };
  URLKeys keys;
  keys.host = get("host");
  keys.port = get("port");
  keys.database = get("database");
  keys.user = get("username");
  keys.password = get("password");
  keys.sslmode = get("sslmode");
  auto kc = ConnFromURLAndKeys(get("url"), keys);
  if (!kc || kc->conn.Database.empty()) return std::nullopt;
  Candidate c;
  c.Conn = std::move(kc->conn);
  c.Warnings = std::move(kc->warnings);
  c.Conn.Name = c.Conn.Database + " (" + rel + ": pgsql)";
  c.ID = "disc:" + rel + "#pgsql";
  c.Source = rel;
  c.Ecosystem = "Laravel";
  return c;
}

}  // namespace

void ScanNodeLiteral(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  // The slash in the suffix test keeps a name like mydatasource.ts from counting as datasource.ts.
  const bool typeorm = rel == "datasource.ts" || rel.ends_with("/datasource.ts");
  LiteralURLCandidates(text, rel, "disc:" + rel, typeorm ? "TypeORM" : "Node.js", out);
}

// The Laravel array is tried first, so its candidate comes before those from PDO literals, and one
// file can give both.
void ScanPHP(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  if (auto c = LaravelPgsqlCandidate(ctx, rel, text)) out.Add(std::move(*c));
  Match m;
  size_t pos = 0;
  // Here j counts matches, including those that don't parse, so the number in "#dsn2" is the
  // literal's position among the matches.
  for (size_t j = 1; j <= kMaxPDOMatches && pos <= text.size() && FindAt(PdoLiteral(), text, pos, m);
       ++j, pos = m.end) {
    if (out.Full()) return;
    std::string_view lit = m.groups[0];
    // The pattern includes the quotes on both sides, so the first and last characters are cut off
    // before parsing.
    auto p = ParseAnyURL(Cut(lit.substr(1, lit.size() - 2)));
    if (!p) continue;
    Candidate c;
    c.Conn = std::move(p->conn);
    c.Ecosystem = "PHP";
    std::string ignored;
    c.Warnings = FinishURLCandidate(c.Conn, p->flavor, ignored);
    c.Conn.Name = c.Conn.Database + " (" + rel + ")";
    c.ID = "disc:" + rel + "#dsn" + std::to_string(j);
    c.Source = rel;
    out.Add(std::move(c));
  }
}

}  // namespace quelt::discover
