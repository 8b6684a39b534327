// Framework settings readers: Rails database.yml, Spring properties and
// YAML, Prisma schemas and alembic.ini.
#include <algorithm>
#include <array>

#include "discover/connstr.h"
#include "discover/formats.h"
#include "discover/resolve.h"
#include "discover/scan.h"
#include "discover/text.h"

namespace quelt::discover {
namespace {

// Rails environments in the order they are listed.
std::vector<std::string> RailsEnvOrder(const YNode& tree) {
  // The well-known environments come first in this fixed order, the others follow in the byte
  // order of the map: a file with qa, staging and test gives test, staging, qa.
  static constexpr std::array<std::string_view, 4> kFirst = {"development", "test", "production",
                                                             "staging"};
  std::vector<std::string> out;
  for (auto k : kFirst)
    if (tree.Get(k)) out.emplace_back(k);
  // Skips the names handled above, which would otherwise be listed twice.
  for (const auto& [k, v] : tree.map)
    if (std::find(kFirst.begin(), kFirst.end(), k) == kFirst.end()) out.push_back(k);
  return out;
}

// Builds a candidate from one mapping, or returns nothing if it does not describe a usable
// PostgreSQL database. ScanRailsDB relies on that empty result to try the mapping as a group of
// named databases.
std::optional<Candidate> RailsCandidate(const ScanCtx& ctx, const std::string& rel,
                                        const std::string& label, const YNode& map) {
  const Lookup lv = ctx.LookupVarFn();
  std::vector<std::string> warnings;
  // An absent key reads as empty text, so keys may be missing freely. Warnings of each resolved
  // key collect in the shared list and reach the candidate only if one is built.
  auto resolve = [&](const char* key) {
    Resolved r = ResolveERB(Cut(map.TextAt(key)), lv);
    warnings.insert(warnings.end(), r.warnings.begin(), r.warnings.end());
    return Cut(r.text);
  };
  const std::string adapter = resolve("adapter");
  const std::string url = resolve("url");
  // An adapter that is present must contain "postgres", even if a url is given too. Without an
  // adapter the url alone must identify the database, so a mapping with neither is refused.
  if (!adapter.empty() && !Contains(adapter, "postgres")) return std::nullopt;
  if (adapter.empty() && url.empty()) return std::nullopt;
  URLKeys keys;
  keys.host = resolve("host");
  keys.port = resolve("port");
  keys.database = resolve("database");
  keys.user = resolve("username");
  keys.password = resolve("password");
  keys.sslmode = resolve("sslmode");
  auto kc = ConnFromURLAndKeys(url, keys);
  if (!kc || kc->conn.Database.empty()) return std::nullopt;
  Candidate c;
  c.Warnings = std::move(warnings);
  c.Warnings.insert(c.Warnings.end(), kc->warnings.begin(), kc->warnings.end());
  c.Conn = std::move(kc->conn);
  c.Conn.Name = c.Conn.Database + " (" + rel + ": " + label + ")";
  c.ID = "disc:" + rel + "#" + label;
  c.Source = rel;
  c.Ecosystem = "Rails";
  return c;
}

// Shared by the properties and the YAML reader, which differ only in how they find the three
// values. An empty or unaccepted URL adds nothing.
void SpringCandidate(const ScanCtx& ctx, const std::string& rel, const std::string& url,
                     const std::string& username, const std::string& password, Collector& out) {
  if (url.empty()) return;
  const Lookup lv = ctx.LookupVarFn();
  // Placeholders are resolved before parsing, because they may stand for parts of the URL itself.
  Resolved ru = ResolveShellVars(Cut(url), lv);
  auto p = ParseAnyURL(Cut(ru.text));
  if (!p) return;
  Candidate c;
  c.Warnings = std::move(ru.warnings);
  // Credentials inside the URL win. The separate setting is resolved only when the field is still
  // empty, so an unused username or password adds no warnings.
  auto fill = [&](const std::string& raw, std::string& field) {
    if (!field.empty()) return;
    Resolved r = ResolveShellVars(Cut(raw), lv);
    field = Cut(r.text);
    c.Warnings.insert(c.Warnings.end(), r.warnings.begin(), r.warnings.end());
  };
  c.Conn = std::move(p->conn);
  // These calls need the parsed connection already moved in; run earlier, they would see empty
  // fields and then be overwritten.
  fill(username, c.Conn.User);
  fill(password, c.Conn.Password);
  // FinishURLCandidate wants an ecosystem to work on, but the candidate is labelled "Spring"
  // whatever it leaves there.
  std::string ignored;
  auto fin = FinishURLCandidate(c.Conn, p->flavor, ignored);
  c.Warnings.insert(c.Warnings.end(), fin.begin(), fin.end());
  c.Conn.Name = c.Conn.Database + " (" + rel + ")";
  c.ID = "disc:" + rel + "#spring.datasource";
  c.Source = rel;
  c.Ecosystem = "Spring";
  out.Add(std::move(c));
}

// A candidate from an accepted URL whose ecosystem is the reader's own.
void URLCandidate(const std::string& url, const std::string& id, const std::string& rel,
                  const std::string& name, const char* eco, Collector& out) {
  // Text that is not an accepted URL is dropped without a warning.
  auto p = ParseAnyURL(Cut(url));
  if (!p) return;
  Candidate c;
  std::string ignored;
  c.Conn = std::move(p->conn);
  c.Warnings = FinishURLCandidate(c.Conn, p->flavor, ignored);
  c.Conn.Name = c.Conn.Database + " (" + name + ")";
  c.ID = id;
  c.Source = rel;
  c.Ecosystem = eco;
  out.Add(std::move(c));
}

}  // namespace

void ScanRailsDB(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  // A file that does not parse gives no candidates at all, not a partial list.
  auto doc = ParseYAMLMini(text);
  if (!doc) return;
  const YNode& tree = **doc;
  for (const std::string& env : RailsEnvOrder(tree)) {
    if (out.Full()) return;
    const YNode* v = tree.Get(env);
    // "default" is by convention the shared block that other environments merge in, not a database
    // of its own.
    if (env == "default" || !v || !v->IsMap()) continue;
    // The environment is tried as a single database first. Only if that fails are its nested
    // mappings tried: production with primary and cache below it gives the labels
    // production/primary and production/cache.
    if (auto c = RailsCandidate(ctx, rel, env, *v)) {
      out.Add(std::move(*c));
      continue;
    }
    // A multi-database environment: one candidate per named database.
    for (const auto& [sub, sv] : v->map) {
      if (out.Full()) return;
      if (!sv->IsMap()) continue;
      if (auto c = RailsCandidate(ctx, rel, env + "/" + sub, *sv)) out.Add(std::move(*c));
    }
  }
}

// Returns trimmed keys and values; a key that occurs twice keeps its last value. Comment marks are
// looked for only at the start of a logical line, so a continuation line beginning with '#' is
// joined as text.
std::map<std::string, std::string> ParseJavaProperties(std::string_view text) {
  std::map<std::string, std::string> out;
  auto lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line(Trim(lines[i]));
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    for (;;) {
      size_t slashes = 0;
      while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0 || i + 1 >= lines.size()) break;
      line.pop_back();
      line += Trim(lines[++i]);
    }
    // The first '=' or ':' separates, so the colons of a JDBC URL after it stay in the value.
    size_t sep = line.find_first_of("=:");
    if (sep == std::string::npos || sep == 0) continue;
    std::string key(Trim(std::string_view(line).substr(0, sep)));
    if (key.empty()) continue;
    out[key] = std::string(Trim(std::string_view(line).substr(sep + 1)));
  }
  return out;
}

void ScanSpringProps(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  auto props = ParseJavaProperties(text);
  // A missing key becomes empty text; for the URL that makes SpringCandidate stop.
  auto get = [&](const char* k) {
    auto it = props.find(k);
    return it == props.end() ? std::string() : it->second;
  };
  SpringCandidate(ctx, rel, get("spring.datasource.url"), get("spring.datasource.username"),
                  get("spring.datasource.password"), out);
}

void ScanSpringYAML(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  auto doc = ParseYAMLMini(text);
  if (!doc) return;
  const YNode* spring = (*doc)->Get("spring");
  // Both levels must be mappings; a text or list in their place ends the scan of this file.
  if (!spring || !spring->IsMap()) return;
  const YNode* ds = spring->Get("datasource");
  if (!ds || !ds->IsMap()) return;
  SpringCandidate(ctx, rel, ds->TextAt("url"), ds->TextAt("username"), ds->TextAt("password"), out);
}

// Returns the URL fields in file order. Quoted values lose their quotes, while a call such as
// env("DATABASE_URL") is returned as written for ScanPrisma to resolve.
std::vector<PrismaField> ParsePrismaDatasource(std::string_view text) {
  std::vector<PrismaField> out;
  bool inBlock = false;
  for (std::string_view raw : Lines(text)) {
    std::string_view line = Trim(raw);
    if (line.starts_with("//")) continue;
    if (size_t c = line.find(" //"); c != std::string_view::npos) line = Trim(line.substr(0, c));
    if (!inBlock) {
      if (line.starts_with("datasource ") && line.ends_with("{")) inBlock = true;
      continue;
    }
    if (line == "}") {
      inBlock = false;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    if (key != "url" && key != "directUrl" && key != "shadowDatabaseUrl") continue;
    std::string_view value = Trim(line.substr(eq + 1));
    // Looks for the closing quote and drops whatever follows it. A backslash skips the next
    // character, so an escaped quote does not end the value, and the escapes stay in the text. For
    // "abc" the closing quote is at k = 4 and k - 1 = 3 characters are kept.
    if (value.size() >= 2 && value[0] == '"') {
      for (size_t k = 1; k < value.size(); ++k) {
        if (value[k] == '\\') {
          ++k;
          continue;
        }
        if (value[k] == '"') {
          value = value.substr(1, k - 1);
          break;
        }
      }
    }
    out.push_back({std::string(key), std::string(value)});
  }
  return out;
}

void ScanPrisma(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  for (const auto& f : ParsePrismaDatasource(text)) {
    if (out.Full()) return;
    std::string value = f.value;
    // A value that is an env call is replaced by the variable it names; if that is unset or empty,
    // the field is skipped. Anything else is used as the URL itself.
    if (std::string name = EnvCallName(value); !name.empty()) {
      value = ctx.LookupVar(name);
      if (value.empty()) continue;
    }
    // The field name is part of the ID, so url and directUrl of one schema remain separate
    // candidates.
    URLCandidate(value, "disc:" + rel + "#" + f.key, rel, rel + ": " + f.key, "Prisma", out);
  }
}

// Only sqlalchemy.url in the [alembic] section is used, so the file gives at most one candidate.
// The value goes to the URL parser without resolving variables first.
void ScanAlembic(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  auto ini = ParseINI(text);
  auto sec = ini.find("alembic");
  if (sec == ini.end()) return;
  auto it = sec->second.find("sqlalchemy.url");
  if (it == sec->second.end() || it->second.empty()) return;
  URLCandidate(it->second, "disc:" + rel + "#sqlalchemy.url", rel, rel, "SQLAlchemy", out);
}

}  // namespace quelt::discover
