// Reading connection texts: postgres:// URIs and key=value conninfo.
//
// Error texts from here end up on standard error (the entry point's fatal
// message) and in discovery logs, so none of them may carry a password: the
// URI reader never echoes its input, and the conninfo reader hides the
// excerpt when it would show part of a password.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/ascii.h"
#include "base/quote.h"
#include "pgconninfo/params.h"
#include "pgconninfo/pgconninfo.h"

namespace quelt::pgconninfo {
namespace {

bool IsKnownKey(std::string_view key) {
  for (const auto& k : kEnvKeys)
    if (key == k.key) return true;
  return false;
}

// Splits "scheme://[userinfo@]hosts[/path][?query][#fragment]" so that only
// the first of several comma-separated hosts reaches the URL parser; libpq
// accepts host lists, a single-host URL grammar does not.
std::string FirstHostOnly(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  size_t at = authority.rfind('@');
  size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
  size_t comma = authority.find(',', hostStart);
  if (comma == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + comma));
  out.append(text.substr(end));
  return out;
}

// The known keys of a URI's query ("k=v&k2=v2", escapes and "+" decoded).
// The first occurrence of a key decides: when its value is empty the key is
// not set from the query, whatever later occurrences hold. Read here rather
// than with the URL library's parameter view, whose iterator faults on some
// queries (an empty one before a fragment: "?#"); the parser has already
// checked that every escape is well formed.
base::Result<Params> QueryParams(std::string_view query) {
  Params out;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    auto key = base::PercentDecode(pair.substr(0, eq), true);
    auto value = base::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) return base::Fail("invalid connection URI: bad escape in the query");
    if (IsKnownKey(*key)) out.try_emplace(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

bool IsURI(std::string_view text) {
  return text.starts_with("postgres://") || text.starts_with("postgresql://");
}

base::Result<Params> ParseParams(std::string_view text) {
  if (IsURI(text)) return ParseURI(text);
  return ParseConninfo(text);
}

base::Result<Params> ParseURI(std::string_view text) {
  std::string cut = FirstHostOnly(text);
  auto parsed = boost::urls::parse_uri(cut);
  if (!parsed) {
    // The parser's message names the grammar rule, never the input, so the
    // password of the URI cannot leak through it.
    return base::Failf("invalid connection URI: {}", parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  // The parser lets a bad port or a stray "@" run on into a path without
  // its leading "/" ("h:notaport/db"); after an authority that is no URI.
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/')
    return base::Fail("invalid connection URI: bad host or port");
  Params p;
  try {
    if (u.has_userinfo()) {
      std::string user = u.user();
      if (!user.empty()) p["user"] = user;
      if (u.has_password()) {
        std::string pw = u.password();
        if (!pw.empty()) p["password"] = pw;
      }
    }
    if (u.has_authority()) {
      std::string host = u.host_type() == boost::urls::host_type::ipv6 ||
                                 u.host_type() == boost::urls::host_type::ipvfuture
                             ? std::string(u.host_address())
                             : std::string(u.host());
      if (u.has_port()) {
        // An authority ending in ":" gives an empty port: that suppresses
        // the default later on, and the port stays 0.
        p["host"] = host;
        p["port"] = std::string(u.port());
      } else if (!host.empty()) {
        p["host"] = host;
      }
    }
    std::string path = u.path();
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    if (!path.empty()) p["dbname"] = path;
    if (u.has_query()) {
      auto fromQuery = QueryParams(u.encoded_query());
      if (!fromQuery) return std::unexpected(fromQuery.error());
      for (auto& [k, v] : *fromQuery)
        if (!v.empty()) p[k] = v;
    }
  } catch (const std::exception& e) {
    return base::Failf("invalid connection URI: {}", e.what());
  }
  return p;
}

base::Result<Params> ParseConninfo(std::string_view text) {
  Params p;
  std::string lastKey;  // the key of the pair read last
  size_t i = 0, n = text.size();
  for (;;) {
    while (i < n && base::IsBlankOrNewline(text[i])) ++i;
    if (i >= n) return p;
    size_t keyStart = i;
    while (i < n && !base::IsBlankOrNewline(text[i]) && text[i] != '=') ++i;
    std::string key(text.substr(keyStart, i - keyStart));
    while (i < n && base::IsBlankOrNewline(text[i])) ++i;
    if (key.empty() || i >= n || text[i] != '=') {
      // A password with an unquoted blank ("password=a b") makes the rest
      // of the password look like a key: never show that text.
      if (lastKey == "password")
        return base::Fail(
            "conninfo: expected key=value after the password value (quote a value that holds "
            "blanks)");
      // The excerpt stops short of a password pair that follows the key.
      std::string_view near = text.substr(keyStart, 20);
      if (key == "password")
        near = "password";
      else if (auto pw = near.find("password"); pw != std::string_view::npos)
        near = near.substr(0, pw);
      // Nor does it show the user information of something URI-like
      // ("Postgres://user:secret@...", a scheme this reader does not take).
      if (auto scheme = near.find("://"); scheme != std::string_view::npos)
        near = near.substr(0, scheme + 3);
      return base::Failf("conninfo: expected key=value near {}", base::Quote(near));
    }
    ++i;  // '='
    while (i < n && base::IsBlankOrNewline(text[i])) ++i;
    std::string value;
    if (i < n && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i];
        if (c == '\\' && i + 1 < n) {
          value += text[i + 1];
          i += 2;
          continue;
        }
        if (c == '\'') {
          closed = true;
          ++i;
          break;
        }
        value += c;
        ++i;
      }
      if (!closed) return base::Fail("conninfo: unterminated quoted value");
    } else {
      while (i < n && !base::IsBlankOrNewline(text[i])) {
        if (text[i] == '\\' && i + 1 < n) {
          value += text[i + 1];
          i += 2;
          continue;
        }
        value += text[i];
        ++i;
      }
    }
    p[key] = std::move(value);
    lastKey = std::move(key);
  }
}

base::Result<config::Connection> ToConnection(const Params& p) {
  auto get = [&](std::string_view key) -> std::string {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
  };
  config::Connection c;
  c.Host = get("host");
  c.Database = get("dbname");
  c.User = get("user");
  c.Password = get("password");
  c.SSLMode = get("sslmode");
  c.SSLRootCert = get("sslrootcert");
  c.SSLCert = get("sslcert");
  c.SSLKey = get("sslkey");
  std::string port = get("port");
  if (!port.empty()) {
    // Leading zeros are allowed ("05432" is 5432); the value is capped so
    // that a long run of digits cannot overflow.
    int v = 0;
    bool ok = true;
    for (char ch : port) {
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      v = std::min(v * 10 + (ch - '0'), 65536);
    }
    if (!ok || v < 1 || v > 65535) return base::Failf("invalid port {}", base::Quote(port));
    c.Port = v;
  }
  return c;
}

base::Result<config::Connection> Parse(const std::string& text) {
  auto p = ParseParams(text);
  if (!p) return std::unexpected(p.error());
  return ToConnection(*p);
}

}  // namespace quelt::pgconninfo
