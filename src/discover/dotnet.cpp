// .NET: the ConnectionStrings of appsettings files and of the per-user
// secrets file a project names by its UserSecretsId, and the Npgsql
// key=value connection-string form.
#include <boost/json.hpp>

#include "base/files.h"
#include "config/jsonc.h"
#include "discover/connstr.h"
#include "discover/resolve.h"
#include "discover/scan.h"
#include "discover/text.h"

namespace quelt::discover {
namespace {

// Npgsql's SSL-mode words (lower case) and the modes they give.
std::string SSLModeAlias(std::string_view v) {
  // A word outside the table gives empty text, which ParseNpgsql takes as no change. "VerifyFull"
  // arrives lower-cased and becomes verify-full.
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"disable", "disable"}, {"allow", "allow"},          {"prefer", "prefer"},
      {"require", "require"}, {"verifyca", "verify-ca"}, {"verifyfull", "verify-full"}};
  auto it = kAliases.find(v);
  return it == kAliases.end() ? std::string() : it->second;
}

// Comments are stripped before parsing, and the error-code overload turns malformed text into an
// empty result instead of an exception.
std::optional<boost::json::value> DecodeJSONC(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(config::StripJSONC(text), ec);
  if (ec) return std::nullopt;
  return v;
}

// Serves both appsettings and user secrets. Placeholders are resolved before the text is parsed;
// then the URL forms are tried and after them the key=value form, and an entry that fits none is
// skipped. The entry name ends the ID, so IDs are distinct within one prefix.
void ConnectionStringsCandidates(const std::map<std::string, std::string>& entries,
                                 const std::string& label, const std::string& idPrefix,
                                 const Lookup& lookup, Collector& out) {
  for (const auto& [name, value] : entries) {
    if (out.Full()) return;
    Resolved r = ResolvePlaceholders(Cut(value), lookup);
    config::Connection conn;
    if (auto p = ParseAnyURL(r.text)) {
      conn = std::move(p->conn);
    } else if (auto n = ParseNpgsql(r.text)) {
      conn = std::move(*n);
    } else {
      continue;
    }
    Candidate c;
    c.Warnings = std::move(r.warnings);
    if (conn.Host.empty()) conn.Host = "localhost";
    if (conn.Port == 0) conn.Port = 5432;
    if (conn.User.empty()) conn.User = "postgres";
    // This follows the user's default because a missing database takes the user's name.
    if (conn.Database.empty()) {
      conn.Database = conn.User;
      c.Warnings.push_back("no database in connection string");
    }
    conn.Name = conn.Database + " (" + label + ": " + name + ")";
    c.Conn = std::move(conn);
    c.ID = idPrefix + "#" + name;
    c.Source = label;
    c.Ecosystem = ".NET";
    out.Add(std::move(c));
  }
}

std::string BaseName(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

// A semicolon inside quotes does not split: Password="a;b";Host=db gives Password="a;b" and
// Host=db. The quotes stay in the pieces for UnquoteNpgsql to remove. An unclosed quote takes in
// the rest of the text, and empty pieces are returned for ParseNpgsql to skip.
std::vector<std::string> SplitNpgsqlPairs(std::string_view text) {
  std::vector<std::string> parts;
  std::string cur;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!quote) {
      if (c == ';') {
        parts.push_back(std::move(cur));
        // Clearing gives the moved-from string a known empty state before it is filled again.
        cur.clear();
        continue;
      }
      if (c == '"' || c == '\'') quote = c;
      cur += c;
      continue;
    }
    cur += c;
    if (c == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        cur += c;  // a doubled quote stays doubled and does not end the run
        ++i;
      } else {
        quote = 0;
      }
    }
  }
  parts.push_back(std::move(cur));
  return parts;
}

// Strips the outer quotes when both ends carry the same one and folds each doubled quote of that
// kind into one, so "a""b" gives a"b. Other values are returned as they are.
std::string UnquoteNpgsql(std::string_view value) {
  if (value.size() < 2 || (value[0] != '"' && value[0] != '\'') || value.back() != value[0])
    return std::string(value);
  const char q = value[0];
  std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
  }
  return out;
}

// Keys are compared without case, spaces or tabs, so "Initial Catalog" and "User ID" match. Each
// part is split at its first '=', and a repeated key overwrites the earlier value. A bad port
// fails the whole text. At least one host, database or user key must be present, which keeps
// unrelated strings from becoming candidates.
base::Result<config::Connection> ParseNpgsql(std::string_view text) {
  config::Connection c;
  bool any = false;
  for (const std::string& rawPart : SplitNpgsqlPairs(text)) {
    std::string_view part = Trim(rawPart);
    size_t eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) continue;
    std::string key;
    for (char ch : Trim(part.substr(0, eq)))
      if (ch != ' ' && ch != '\t') key += ch;
    key = Lower(key);
    std::string value = UnquoteNpgsql(Trim(part.substr(eq + 1)));
    if (key == "host" || key == "server") {
      // Of a host list such as db1,db2 the first host is kept.
      c.Host = value.substr(0, value.find(','));
      any = true;
    } else if (key == "port") {
      auto p = ParsePort(value);
      if (!p) return std::unexpected(p.error());
      c.Port = *p;
    } else if (key == "database" || key == "db" || key == "initialcatalog") {
      c.Database = value;
      any = true;
    } else if (key == "username" || key == "user" || key == "userid" || key == "uid") {
      c.User = value;
      any = true;
    } else if (key == "password" || key == "pwd") {
      c.Password = value;
    } else if (key == "sslmode") {
      if (std::string m = SSLModeAlias(Lower(value)); !m.empty()) c.SSLMode = m;
    } else if (key == "sslkey") {
      c.SSLKey = value;
    } else if (key == "sslcertificate") {
      c.SSLCert = value;
    } else if (key == "rootcertificate") {
      c.SSLRootCert = value;
    }
  }
  if (!any) return base::Fail("no connection parameters recognized");
  return c;
}

// Reads the top-level ConnectionStrings section, whatever the case of its name. A null section is
// skipped, but a section that is not an object or an entry that is not a string ends the read with
// no candidates from the file.
void ScanAppSettings(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  auto doc = DecodeJSONC(text);
  if (!doc || !doc->is_object()) return;
  std::map<std::string, std::string> entries;
  for (const auto& member : doc->as_object()) {
    if (Lower(std::string_view(member.key())) != "connectionstrings") continue;
    if (member.value().is_null()) continue;
    if (!member.value().is_object()) return;
    for (const auto& kv : member.value().as_object()) {
      if (!kv.value().is_string()) return;
      entries[std::string(kv.key())] = std::string(kv.value().as_string());
    }
  }
  ConnectionStringsCandidates(entries, rel, "disc:" + rel, ctx.lookup, out);
}

// Finds the tags in a lower-cased copy and cuts the id from the original text, so the id keeps its
// case; this needs Lower to leave every byte at its offset. The first element decides, and every
// failure gives empty text.
std::string UserSecretsIDFor(const std::string& root, const std::string& rel) {
  std::string text;
  if (!ReadCapped(root, rel, text)) return "";
  const std::string lower = Lower(text);
  constexpr std::string_view kOpen = "<usersecretsid>", kClose = "</usersecretsid>";
  size_t open = lower.find(kOpen);
  if (open == std::string::npos) return "";
  size_t start = open + kOpen.size();
  size_t close = lower.find(kClose, start);
  if (close == std::string::npos) return "";
  std::string id(Trim(std::string_view(text).substr(start, close - start)));
  // The id becomes a path element: it must not be able to leave the
  // user-secrets directory.
  if (id.empty() || id.size() > 128 || Contains(id, "/") || Contains(id, "\\") || Contains(id, ".."))
    return "";
  return id;
}

std::string SecretsFilePath(const std::string& id) {
  const std::string home = base::HomeDir();
  if (home.empty()) return "";
  return JoinPath(home, ".microsoft/usersecrets/" + id + "/secrets.json");
}

// Signature uses this to watch the same secrets file that ScanUserSecrets reads.
std::string UserSecretsPathFor(const std::string& root, const std::string& rel) {
  std::string id = UserSecretsIDFor(root, rel);
  return id.empty() ? std::string() : SecretsFilePath(id);
}

// Joins nested names with colons, so {"ConnectionStrings": {"Main": "x"}} yields
// ConnectionStrings:Main, the same key as the flat spelling. Strings are kept and other leaves
// dropped. The root is depth 0, so an object at depth 9 is ignored; the size limit is tested on
// entering an object.
void FlattenJSON(const std::string& prefix, const boost::json::value& v,
                 std::map<std::string, std::string>& out, int depth) {
  if (depth > 8 || out.size() > 256 || !v.is_object()) return;
  for (const auto& member : v.as_object()) {
    std::string key(member.key());
    if (!prefix.empty()) key = prefix + ":" + key;
    if (member.value().is_object())
      FlattenJSON(key, member.value(), out, depth + 1);
    else if (member.value().is_string())
      out[key] = std::string(member.value().as_string());
  }
}

void ScanUserSecrets(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  const std::string id = UserSecretsIDFor(ctx.root, rel);
  if (id.empty()) return;
  const std::string path = SecretsFilePath(id);
  if (path.empty()) return;
  std::string text;
  if (!ReadCappedAbs(path, text)) return;
  auto doc = DecodeJSONC(text);
  if (!doc || !doc->is_object()) return;
  std::map<std::string, std::string> flat;
  FlattenJSON("", *doc, flat, 0);
  constexpr std::string_view kPrefix = "ConnectionStrings:";
  std::map<std::string, std::string> entries;
  // The prefix is cut off, leaving Main from ConnectionStrings:Main; a key with nothing after the
  // prefix has no name and is passed over.
  for (const auto& [k, v] : flat)
    if (k.size() > kPrefix.size() && k.starts_with(kPrefix)) entries[k.substr(kPrefix.size())] = v;
  if (entries.empty()) return;
  // The ID is built from the secrets id, not the project path, so two projects sharing one secrets
  // file produce equal IDs and Scan keeps the first.
  ConnectionStringsCandidates(entries, "user secrets (" + BaseName(rel) + ")",
                              "disc:usersecrets:" + id, ctx.lookup, out);
}

}  // namespace quelt::discover
