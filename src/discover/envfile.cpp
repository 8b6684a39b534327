// .env files, the env chain of the root's .env files, and the four rules
// that turn any set of variables (a .env file, a compose service, a dev
// container, Cargo's [env]) into candidates.
#include <algorithm>
#include <array>

#include "discover/connstr.h"
#include "discover/resolve.h"
#include "discover/scan.h"
#include "discover/text.h"
#include "pgconninfo/pgconninfo.h"

namespace quelt::discover {
namespace {

// Names whose value may also be a libpq key=value text.
constexpr std::array<std::string_view, 7> kDSNEnvNames = {
    "DATABASE_URL", "POSTGRES_URL", "PG_CONNECTION_STRING", "POSTGRES_CONNECTION_STRING",
    "DATABASE_DSN", "DB_DSN", "DSN"};

std::string UnescapeDoubleQuoted(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if (n == '"') { out += '"'; ++i; continue; }
      if (n == '\\') { out += '\\'; ++i; continue; }
      if (n == 'n') { out += '\n'; ++i; continue; }
      if (n == 't') { out += '\t'; ++i; continue; }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

// Reads the text top to bottom and skips lines it cannot use, so one bad line does not lose the
// rest. The order of lines matters: a reference sees the values stored so far, and a repeated name
// takes its last value.
VarSet ParseEnvFile(std::string_view text, const Lookup& lookup) {
  VarSet vars;
  // References see the file's own earlier lines first, then the lookup.
  Lookup local = [&](const std::string& name) -> std::string {
    // An earlier but empty value does not count as set: after A= a reference to ${A} still goes to
    // the caller's lookup, which may itself be null.
    if (auto it = vars.find(name); it != vars.end() && !it->second.empty()) return it->second;
    return lookup ? lookup(name) : std::string();
  };
  for (std::string_view raw : Lines(text)) {
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    // The first '=' splits the line, so further ones belong to the value: DSN=host=db dbname=app
    // gives the value host=db dbname=app.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = Trim(line.substr(0, eq));
    if (!IsVarName(name)) continue;
    std::string_view v = Trim(line.substr(eq + 1));
    std::string value;
    bool resolve = true;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      value = UnescapeDoubleQuoted(v.substr(1, v.size() - 2));
    } else if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
      value = std::string(v.substr(1, v.size() - 2));
      // Single quotes mean literal text, so a password such as 'a${b}' keeps its characters and is
      // not expanded.
      resolve = false;
    } else {
      // A '#' starts a comment only after a space: p#ss stays whole, while "abc #note" is cut to
      // "abc".
      if (size_t c = v.find(" #"); c != std::string_view::npos) v = Trim(v.substr(0, c));
      value = std::string(v);
    }
    // The warnings of the resolver are dropped here; only its text is used.
    if (resolve && Contains(value, "${")) value = ResolveShellVars(value, local).text;
    vars[std::string(name)] = std::move(value);
  }
  return vars;
}

namespace {

// Templates (.env.example and the like) describe what a real .env should
// hold; their values are placeholders, so they never override a real file.
bool IsEnvTemplate(std::string_view name) {
  // The last dot decides: .env has its only dot at position 0 and is a real file, .env.example
  // ends in "example" and is a template, .env.local is real.
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  std::string_view last = name.substr(dot + 1);
  return last == "example" || last == "sample" || last == "template" || last == "dist";
}

}  // namespace

// Merges in two passes, real files first and templates second. Each file is parsed on its own with
// the same lookup, so a reference in one file does not see the variables of another through the
// chain.
VarSet BuildEnvChain(const std::string& root, const std::vector<Source>& sources,
                     const Lookup& lookup) {
  std::vector<std::string> names, templates;
  // A slash in the relative path means a subfolder, and such files stay out of the chain.
  for (const auto& s : sources)
    if (s.kind == SourceKind::Env && !Contains(s.rel, "/"))
      (IsEnvTemplate(s.rel) ? templates : names).push_back(s.rel);
  // Sorting makes the result independent of the order of sources and sets the precedence: .env
  // comes before .env.local, so the latter overrides it.
  std::sort(names.begin(), names.end());
  std::sort(templates.begin(), templates.end());
  VarSet chain;
  for (const auto& rel : names) {
    std::string text;
    if (!ReadCapped(root, rel, text)) continue;
    // Even an empty value replaces an earlier one here. With A=1 in .env and A= in .env.local the
    // chain holds an empty A, which a template may then fill.
    for (auto& [k, v] : ParseEnvFile(text, lookup)) chain[k] = std::move(v);
  }
  // Templates fill only what no real file sets; among them the name that
  // sorts last still wins.
  VarSet filler;
  // Templates are merged among themselves first. Writing them straight into the chain would let
  // them override real values.
  for (const auto& rel : templates) {
    std::string text;
    if (!ReadCapped(root, rel, text)) continue;
    for (auto& [k, v] : ParseEnvFile(text, lookup)) filler[k] = std::move(v);
  }
  for (auto& [k, v] : filler) {
    auto it = chain.find(k);
    if (it == chain.end()) chain.emplace(k, std::move(v));
    else if (it->second.empty()) it->second = std::move(v);
  }
  return chain;
}

// The four rules are independent, so one set of variables can give several candidates. Each rule
// builds its ID from idPrefix with its own ending, which keeps them apart; callers must pass a
// prefix that is unique to the source.
void EnvVarCandidates(const VarSet& vars, const std::string& label, const std::string& idPrefix,
                      const std::string& eco, bool postgresRule, Collector& out) {
  // A missing variable and an empty one look the same to the rules: both read as empty text and
  // count as not set.
  auto raw = [&](const char* name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  auto get = [&](const char* name) { return Cut(raw(name)); };
  auto set = [&](const char* name) { return !raw(name).empty(); };
  auto firstSet = [&](const char* a, const char* b) { return set(a) ? get(a) : get(b); };

  // Rule 1: the PG* variables of libpq.
  if (set("PGHOST") || set("PGDATABASE") || set("PGUSER") || set("PGPASSWORD")) {
    Candidate c;
    auto& k = c.Conn;
    const HostPort hp = SplitHostValue(get("PGHOST"));
    k.Host = hp.host;
    k.Database = get("PGDATABASE");
    k.User = get("PGUSER");
    k.Password = get("PGPASSWORD");
    k.SSLMode = get("PGSSLMODE");
    k.SSLRootCert = get("PGSSLROOTCERT");
    k.SSLCert = get("PGSSLCERT");
    k.SSLKey = get("PGSSLKEY");
    if (k.Host.empty()) k.Host = "localhost";
    k.Port = 5432;
    // A host written with its port ("db:5432") gives the port unless PGPORT does.
    if (set("PGPORT") || !hp.port.empty()) {
      const std::string text = set("PGPORT") ? get("PGPORT") : hp.port;
      // A port that does not parse leaves the default 5432 in place and adds a warning; the
      // candidate is still listed.
      if (auto p = ParsePort(text)) k.Port = *p;
      else c.Warnings.push_back("PGPORT: " + p.error().Message());
    }
    // The user must get its default before the database does, because the database falls back to
    // the user. With only PGHOST=db set, both become "postgres" and a warning notes the missing
    // PGDATABASE.
    if (k.User.empty()) k.User = "postgres";
    if (k.Database.empty()) {
      c.Warnings.push_back("PGDATABASE is not set");
      k.Database = k.User;
    }
    k.Name = k.Database + " (" + label + ")";
    c.ID = idPrefix;
    c.Source = label;
    c.Ecosystem = eco;
    out.Add(std::move(c));
  }

  // Rule 2: DB_* variables (Laravel and many others).
  {
    const std::string kind = Lower(raw("DB_CONNECTION"));
    const std::string dbName = firstSet("DB_NAME", "DB_DATABASE");
    // With DB_CONNECTION=pgsql a name, a host or a user is enough. Without DB_CONNECTION only a
    // database name counts, as DB_HOST alone says little. Any other value, such as mysql, turns
    // the rule off even when DB_NAME is set.
    const bool applies =
        (kind == "pgsql" && (!dbName.empty() || set("DB_HOST") || set("DB_USER") || set("DB_USERNAME"))) ||
        (!set("DB_CONNECTION") && !dbName.empty());
    if (applies) {
      Candidate c;
      auto& k = c.Conn;
      const HostPort hp = SplitHostValue(get("DB_HOST"));
      k.Host = hp.host;
      k.Database = dbName;
      k.User = firstSet("DB_USER", "DB_USERNAME");
      k.Password = firstSet("DB_PASS", "DB_PASSWORD");
      k.SSLMode = Lower(raw("DB_SSLMODE"));
      if (k.Host.empty()) k.Host = "localhost";
      k.Port = 5432;
      if (set("DB_PORT") || !hp.port.empty()) {
        const std::string text = set("DB_PORT") ? raw("DB_PORT") : hp.port;
        if (auto p = ParsePort(text)) k.Port = *p;
        else c.Warnings.push_back("DB_PORT: " + p.error().Message());
      }
      if (k.User.empty()) k.User = "postgres";
      if (k.Database.empty()) {
        c.Warnings.push_back("no DB_DATABASE / DB_NAME set");
        k.Database = k.User;
      }
      k.Name = k.Database + " (" + label + ": DB_*)";
      c.ID = idPrefix + "#DB_*";
      c.Source = label;
      c.Ecosystem = kind == "pgsql" ? "Laravel" : eco;
      out.Add(std::move(c));
    }
  }

  // Rule 3: the variables of the official PostgreSQL container image.
  if (postgresRule && (set("POSTGRES_DB") || set("POSTGRES_USER") || set("POSTGRES_PASSWORD") ||
                       set("POSTGRES_PASSWORD_FILE"))) {
    Candidate c;
    auto& k = c.Conn;
    k.Host = "localhost";
    k.Port = 5432;
    // An unusable POSTGRES_PORT is passed over without a warning and 5432 stays.
    if (set("POSTGRES_PORT"))
      if (auto p = ParsePort(get("POSTGRES_PORT"))) k.Port = *p;
    k.User = set("POSTGRES_USER") ? get("POSTGRES_USER") : "postgres";
    k.Database = set("POSTGRES_DB") ? get("POSTGRES_DB") : k.User;
    // May stay empty when the password is given through POSTGRES_PASSWORD_FILE. This function has
    // no root to read files from, so FillPasswordFile does that afterwards.
    k.Password = get("POSTGRES_PASSWORD");
    k.Name = k.Database + " (" + label + ": POSTGRES_*)";
    // FillPasswordFile finds these candidates by this exact ending; change both together.
    c.ID = idPrefix + "#POSTGRES_*";
    c.Source = label;
    c.Ecosystem = "Docker";
    out.Add(std::move(c));
  }

  // Rule 4: any variable holding a connection string, in name order.
  for (const auto& [name, value] : vars) {
    if (out.Full()) return;
    const std::string v = Cut(value);
    std::optional<ParsedURL> p = ParseAnyURL(v);
    // The key=value form is tried only when the value is no URL and the name is in the list, since
    // plenty of unrelated settings contain '='. The result must also name a host or a database.
    if (!p && Contains(v, "=") &&
        std::find(kDSNEnvNames.begin(), kDSNEnvNames.end(), name) != kDSNEnvNames.end()) {
      if (auto c = pgconninfo::Parse(v); c && (!c->Host.empty() || !c->Database.empty()))
        p = ParsedURL{std::move(*c), "conninfo"};
    }
    if (!p) continue;
    Candidate c;
    c.Conn = std::move(p->conn);
    // Set before FinishURLCandidate, which receives it as an argument.
    c.Ecosystem = eco;
    c.Warnings = FinishURLCandidate(c.Conn, p->flavor, c.Ecosystem);
    c.Conn.Name = c.Conn.Database + " (" + label + ": " + name + ")";
    c.ID = idPrefix + "#" + name;
    c.Source = label;
    out.Add(std::move(c));
  }
}

// Call it after EnvVarCandidates, with first being the collector's size before that call, so
// candidates of other sources are left alone. A password already present wins over the file. The
// path is taken relative to the folder of rel: db.txt named in deploy/.env means deploy/db.txt. A
// file that cannot be read or resolves outside the root leaves the password empty.
void FillPasswordFile(const ScanCtx& ctx, const std::string& rel, const VarSet& vars, size_t first,
                      Collector& out) {
  auto it = vars.find("POSTGRES_PASSWORD_FILE");
  if (it == vars.end() || it->second.empty()) return;
  for (size_t i = first; i < out.Size(); ++i) {
    auto& c = out[i];
    if (!c.ID.ends_with("#POSTGRES_*") || !c.Conn.Password.empty()) continue;
    c.Conn.Password = Cut(ReadWorkspaceSecret(ctx.root, rel, it->second).value_or(std::string()));
  }
}

void ScanEnvFile(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  const VarSet vars = ParseEnvFile(text, ctx.lookup);
  // Must be taken before EnvVarCandidates adds anything, as it marks where this file's candidates
  // begin.
  const size_t first = out.Size();
  EnvVarCandidates(vars, rel, "disc:" + rel, "dotenv", true, out);
  FillPasswordFile(ctx, rel, vars, first, out);
}

}  // namespace quelt::discover
