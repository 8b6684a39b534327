/*
 * Turns the spellings of a PostgreSQL connection into a config::Connection. ParseAnyURL picks a
 * form by its prefix and hands the text to pgconninfo, ParseJDBC or ParsePDO; the flavour it
 * returns is what FinishURLCandidate uses to name the ecosystem. ConnFromURLAndKeys joins such a
 * URL with separately given settings, where a setting beats the URL and defaults come last. The
 * parsers here do not touch fields that the text leaves out, and the two joining functions rely on
 * that to see where a default belongs.
 */
#include "discover/connstr.h"

#include <map>

#include "base/ascii.h"
#include "base/hostport.h"
#include "base/quote.h"
#include "discover/text.h"
#include "pgconninfo/pgconninfo.h"

namespace quelt::discover {
namespace {

// The first value of each query parameter; malformed pairs are left out.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  // A pair without '=' gives its key an empty value. Since emplace keeps an existing entry,
  // "user=a&user=b" yields a.
  std::map<std::string, std::string> out;
  for (std::string_view pair : SplitAll(q, '&')) {
    if (pair.empty() || Contains(pair, ";")) continue;
    size_t eq = pair.find('=');
    auto k = base::PercentDecode(pair.substr(0, eq), true);
    auto v = base::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!k || !v) continue;
    out.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

std::string FirstOf(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Texts that are empty, start with a slash or contain a comma come back trimmed, with no port.
// "db:5432" gives db and 5432, while "db:http" stays whole because its port is not digits. The
// range is not checked here; ParsePort does that for ConnFromURLAndKeys.
HostPort SplitHostValue(std::string_view value) {
  std::string_view v = Trim(value);
  HostPort out{std::string(v), {}};
  if (v.empty() || v.front() == '/' || Contains(v, ",")) return out;
  const bool bracketed = v.front() == '[';
  if (auto split = base::SplitHostPort(v)) {
    // A bare IPv6 address never splits; an empty host only in brackets.
    if (AllDigits(split->port) && (bracketed || !split->host.empty())) return std::move(*split);
    return out;
  }
  // A bracketed address without a port did not split above; "[::1]" becomes ::1, provided the
  // closing bracket is the last character.
  if (bracketed && v.find(']') == v.size() - 1) out.host = std::string(v.substr(1, v.size() - 2));
  return out;
}

// The sign is accepted so that "+5432" reads as 5432, and remembered so that "-5432" fails the
// range test instead of passing as its magnitude. Empty text, a lone sign and zero are refused
// too.
base::Result<int> ParsePort(std::string_view text) {
  auto bad = [&] { return base::Fail("invalid port " + base::Quote(text)); };
  std::string_view t = Trim(text);
  size_t i = 0;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return bad();
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return bad();
    v = v * 10 + (t[i] - '0');
    if (v > 1000000) return bad();  // far outside the range; stop before overflow
  }
  if (neg) v = -v;
  if (v < 1 || v > 65535) return bad();
  return static_cast<int>(v);
}

// Cuts the URL in a fixed order: fragment, query, path, user information, then host list and port.
// Credentials and SSL settings come from the query parameters. Missing fields are left for the
// caller to default, but a bad port or a bad escape in the path fails the whole parse.
base::Result<config::Connection> ParseJDBC(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with("jdbc:")) rest.remove_prefix(5);
  config::Connection c;
  if (!rest.starts_with("postgresql://")) {
    // Short form: jdbc:postgresql:db or jdbc:postgresql:/db.
    if (rest.starts_with("postgresql:")) rest.remove_prefix(11);
    if (rest.starts_with("/")) rest.remove_prefix(1);
    // The short form names just a database, so a query is cut off and host, port and user stay
    // unset.
    c.Database = std::string(rest.substr(0, rest.find('?')));
    return c;
  }
  for (char ch : rest)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
      return base::Fail("invalid control character in url");
  std::string_view u = rest.substr(13);  // after "postgresql://"
  // The fragment goes first, so a question mark inside it cannot be taken for the start of the
  // query.
  u = u.substr(0, u.find('#'));
  size_t qpos = u.find('?');
  std::string_view query = qpos == std::string_view::npos ? std::string_view() : u.substr(qpos + 1);
  std::string_view beforeQuery = u.substr(0, qpos);
  size_t slash = beforeQuery.find('/');
  std::string_view authority = beforeQuery.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : beforeQuery.substr(slash);
  // User information in the authority is not read.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view hp = authority.substr(0, authority.find(','));  // only the first host counts
  size_t colon = hp.find(':');
  // A colon with no bracket before it separates host and port, as in "db:5433". In "[::1]:5433"
  // the first colon lies inside the address, so the other branch looks for a colon right after the
  // closing bracket.
  if (colon != std::string_view::npos && !Contains(hp.substr(0, colon), "[")) {
    c.Host = std::string(hp.substr(0, colon));
    auto p = ParsePort(hp.substr(colon + 1));
    if (!p) return std::unexpected(p.error());
    c.Port = *p;
  } else {
    c.Host = std::string(TrimSet(hp, "[]"));
    size_t rb = hp.rfind(']');
    if (rb != std::string_view::npos && rb + 1 < hp.size() && hp[rb + 1] == ':') {
      c.Host = std::string(TrimSet(hp.substr(0, rb), "[]"));
      auto p = ParsePort(hp.substr(rb + 2));
      if (!p) return std::unexpected(p.error());
      c.Port = *p;
    }
  }
  auto db = base::PercentDecode(path, false);
  if (!db) return base::Fail("invalid url escape");
  std::string_view dbv = *db;
  if (dbv.starts_with("/")) dbv.remove_prefix(1);
  c.Database = std::string(dbv);

  auto q = ParseQuery(query);
  c.User = FirstOf(q, "user");
  c.Password = FirstOf(q, "password");
  c.SSLRootCert = FirstOf(q, "sslrootcert");
  c.SSLCert = FirstOf(q, "sslcert");
  c.SSLKey = FirstOf(q, "sslkey");
  if (std::string mode = FirstOf(q, "sslmode"); !mode.empty())
    c.SSLMode = mode;
  else if (FirstOf(q, "ssl") == "true")
    c.SSLMode = "require";
  return c;
}

// Each part is split at its first '=', so a value may itself contain one. Unlike in a JDBC query,
// a repeated key overwrites the earlier value. A port, password or sslmode does not make the text
// a connection: at least one host, user or dbname key must appear.
base::Result<config::Connection> ParsePDO(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with("pgsql:")) rest.remove_prefix(6);
  config::Connection c;
  bool any = false;
  for (std::string_view part : SplitAll(rest, ';')) {
    if (Trim(part).empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = Lower(Trim(part.substr(0, eq)));
    std::string value(Trim(part.substr(eq + 1)));
    if (key == "host") {
      c.Host = value;
      any = true;
    } else if (key == "port") {
      auto p = ParsePort(value);
      if (!p) return std::unexpected(p.error());
      c.Port = *p;
    } else if (key == "user") {
      c.User = value;
      any = true;
    } else if (key == "dbname") {
      c.Database = value;
      any = true;
    } else if (key == "sslmode") {
      c.SSLMode = value;
    } else if (key == "password") {
      c.Password = value;
    }
  }
  if (!any) return base::Fail("no connection parameters recognized");
  return c;
}

std::optional<ParsedURL> ParseAnyURL(std::string_view text) {
  std::string_view t = Trim(text);
  if (t.starts_with("postgresql+")) {
    size_t sep = t.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    auto c = pgconninfo::Parse("postgresql" + std::string(t.substr(sep)));
    if (!c) return std::nullopt;
    return ParsedURL{std::move(*c), "sqlalchemy"};
  }
  if (t.starts_with("postgres://") || t.starts_with("postgresql://")) {
    auto c = pgconninfo::Parse(std::string(t));
    if (!c) return std::nullopt;
    return ParsedURL{std::move(*c), "uri"};
  }
  if (t.starts_with("jdbc:postgresql:")) {
    auto c = ParseJDBC(t);
    if (!c) return std::nullopt;
    return ParsedURL{std::move(*c), "jdbc"};
  }
  if (t.starts_with("pgsql:") && Contains(t, "=")) {
    auto c = ParsePDO(t);
    if (!c) return std::nullopt;
    return ParsedURL{std::move(*c), "pdo"};
  }
  return std::nullopt;
}

std::optional<KeyedConn> ConnFromURLAndKeys(std::string_view url, const URLKeys& keys) {
  KeyedConn out;
  bool found = false;
  if (!url.empty()) {
    if (auto p = ParseAnyURL(url)) {
      out.conn = std::move(p->conn);
      found = true;
    }
  }
  auto lay = [&](const std::string& v, std::string& field) {
    if (v.empty()) return;
    field = Cut(v);
    found = true;
  };
  // A host written with its port gives the port when no port key is set.
  const HostPort hp = SplitHostValue(keys.host);
  lay(hp.host, out.conn.Host);
  lay(keys.database, out.conn.Database);
  lay(keys.user, out.conn.User);
  lay(keys.password, out.conn.Password);
  lay(keys.sslmode, out.conn.SSLMode);
  const std::string& portText = !keys.port.empty() ? keys.port : hp.port;
  if (!portText.empty()) {
    // A bad port becomes a warning and leaves the URL's port in place; it does not count as a
    // supplied value.
    if (auto p = ParsePort(Cut(portText))) {
      out.conn.Port = *p;
      found = true;
    } else {
      out.warnings.push_back(p.error().Message());
    }
  }
  if (!found) return std::nullopt;
  if (out.conn.Host.empty()) out.conn.Host = "localhost";
  if (out.conn.Port == 0) out.conn.Port = 5432;
  if (out.conn.User.empty()) out.conn.User = "postgres";
  return out;
}

std::vector<std::string> FinishURLCandidate(config::Connection& c, const std::string& flavor,
                                            std::string& eco) {
  std::vector<std::string> warnings;
  if (c.Host.empty()) c.Host = "localhost";
  if (c.Port == 0) c.Port = 5432;
  if (c.User.empty()) {
    c.User = "postgres";
    warnings.push_back("no username in connection string");
  }
  if (c.Database.empty()) {
    // The user was defaulted just above, so the copy is not empty; with both missing, both become
    // postgres and two warnings result.
    c.Database = c.User;
    warnings.push_back("no database in connection string");
  }
  if (flavor == "pdo") eco = "PHP";
  else if (flavor == "jdbc") eco = "JDBC";
  else if (flavor == "sqlalchemy") eco = "SQLAlchemy";
  return warnings;
}

}  // namespace quelt::discover
