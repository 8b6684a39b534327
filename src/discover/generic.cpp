// Configuration files that belong to no single framework: a bounded walk
// over config.json / config.yml / config.yaml / config.toml for connection
// strings and database sections, Cargo's [env] table and TypeORM's
// ormconfig.json.
#include <array>
#include <charconv>
#include <set>

#include <boost/json.hpp>

#include "config/jsonc.h"
#include "discover/connstr.h"
#include "discover/scan.h"
#include "discover/text.h"
#include "pgconninfo/pgconninfo.h"

namespace quelt::discover {
namespace {

namespace json = boost::json;

// Lower-cased keys whose text value is a connection string.
const std::set<std::string, std::less<>> kDSNKeys = {
    "dsn", "database_url", "databaseurl", "connection_string", "connectionstring",
    "postgres_url", "postgresurl", "pg_dsn", "pgdsn"};
// Lower-cased keys whose mapping value is a database section.
const std::set<std::string, std::less<>> kSectionNames = {"database", "db", "postgres",
                                                          "postgresql", "pg"};

// The two tree shapes the walk runs over: JSON values, and the YAML nodes
// that the YAML and TOML readers give.
template <class T>
struct Tree;

// Entries gives views and raw pointers into the node it was handed, as the JSON version below does
// too, so the tree must stay alive and unchanged while the result is in use.
template <>
struct Tree<YNode> {
  static bool IsMap(const YNode& v) { return v.IsMap(); }
  static std::vector<std::pair<std::string_view, const YNode*>> Entries(const YNode& v) {
    std::vector<std::pair<std::string_view, const YNode*>> out;
    out.reserve(v.map.size());
    for (const auto& [k, val] : v.map) out.emplace_back(k, val.get());
    return out;
  }
  static std::optional<std::string_view> Text(const YNode& v) {
    if (!v.IsText()) return std::nullopt;
    return std::string_view(v.text);
  }
  static std::string Scalar(const YNode& m, std::string_view key) { return m.TextAt(key); }
};

// Entries and Scalar call as_object, which needs an object, so callers test first: the walk checks
// IsMap before it goes into a nested value, and ScanGenericConfig checks the root.
template <>
struct Tree<json::value> {
  static bool IsMap(const json::value& v) { return v.is_object(); }
  static std::vector<std::pair<std::string_view, const json::value*>> Entries(const json::value& v) {
    std::vector<std::pair<std::string_view, const json::value*>> out;
    for (const auto& m : v.as_object()) out.emplace_back(std::string_view(m.key()), &m.value());
    // Members are visited in byte order of their names rather than in file order. The order
    // matters because the walk stops once the collector is full, so it decides which candidates
    // are kept.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }
  // Strings alone count as text here, so a number under a key such as "dsn" is passed over. Scalar
  // is wider: "port": 5432 comes back as "5432".
  static std::optional<std::string_view> Text(const json::value& v) {
    if (!v.is_string()) return std::nullopt;
    return std::string_view(v.as_string());
  }
  static std::string Scalar(const json::value& m, std::string_view key) {
    return Yscalar(m.as_object().if_contains(key));
  }
};

// The order of keys is their priority, and an empty value counts as absent. With {"host": "",
// "addr": "db1"} the host list skips "host" and "hostname" and gives "db1".
template <class T>
std::string FirstScalar(const T& section, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (std::string s = Tree<T>::Scalar(section, k); !s.empty()) return Cut(s);
  return "";
}

// Reads one mapping as a database section. A URL and separate fields may both be present, and
// ConnFromURLAndKeys combines them. Returning nothing tells the walk to look for sections further
// inside this mapping.
template <class T>
std::optional<Candidate> SectionCandidate(const std::string& rel, const std::string& prefix,
                                          const std::string& path, const T& section) {
  const std::string driver = Lower(FirstScalar(section, {"driver", "engine", "adapter", "type", "dialect"}));
  // A section that names no driver is accepted. Otherwise the lower-cased name must contain
  // "postgres", as "postgresql" does, or be exactly pgx, pg or pgsql; "mysql" ends here. The short
  // names are compared whole so that they don't match inside unrelated words.
  if (!driver.empty() && !Contains(driver, "postgres") && driver != "pgx" && driver != "pg" &&
      driver != "pgsql")
    return std::nullopt;
  const std::string url = FirstScalar(section, {"url", "dsn", "connection_string", "connectionString", "database_url"});
  URLKeys keys;
  keys.host = FirstScalar(section, {"host", "hostname", "addr", "address", "server"});
  keys.port = FirstScalar(section, {"port"});
  keys.database = FirstScalar(section, {"dbname", "database", "name", "db"});
  keys.user = FirstScalar(section, {"user", "username"});
  keys.password = FirstScalar(section, {"password", "pass", "pwd"});
  keys.sslmode = FirstScalar(section, {"sslmode", "ssl_mode"});
  auto kc = ConnFromURLAndKeys(url, keys);
  // A connection without a database name makes no candidate, because that name is also what the
  // label is built from.
  if (!kc || kc->conn.Database.empty()) return std::nullopt;
  Candidate c;
  c.Conn = std::move(kc->conn);
  c.Warnings = std::move(kc->warnings);
  c.Conn.Name = c.Conn.Database + " (" + rel + ": " + path + ")";
  // The dotted path keeps the IDs of several sections in one file apart, for example
  // "disc:config.json#app.database".
  c.ID = prefix + "#" + path;
  c.Source = rel;
  return c;
}

// Handles a string found under one of kDSNKeys. URL forms are tried first, and the key=value form
// is the fallback.
void DsnCandidate(const std::string& rel, const std::string& prefix, const std::string& path,
                  std::string_view text, Collector& out) {
  const std::string v = Cut(text);
  auto p = ParseAnyURL(v);
  // Text such as "host=db1 dbname=app" is not a URL, so it goes to the conninfo parser. The result
  // must name a host or a database, otherwise a string that merely contains "=" could become an
  // empty candidate.
  if (!p && Contains(v, "=")) {
    if (auto c = pgconninfo::Parse(v); c && (!c->Host.empty() || !c->Database.empty()))
      p = ParsedURL{std::move(*c), "conninfo"};
  }
  if (!p) return;
  Candidate c;
  c.Conn = std::move(p->conn);
  // Only conn was moved out of p above, so flavor is still intact here. FinishURLCandidate works
  // on c.Conn, so the label has to be built after it.
  c.Warnings = FinishURLCandidate(c.Conn, p->flavor, c.Ecosystem);
  c.Conn.Name = c.Conn.Database + " (" + rel + ": " + path + ")";
  c.ID = prefix + "#" + path;
  c.Source = rel;
  out.Add(std::move(c));
}

// Mappings are looked into down to depth 3; lists never.
template <class T>
void GenericCandidates(const std::string& rel, const std::string& prefix, const T& map,
                       const std::string& path, int depth, Collector& out) {
  for (const auto& [key, val] : Tree<T>::Entries(map)) {
    // The test is repeated for each entry, so when a nested call stops on a full collector, its
    // callers stop at their next entry as well.
    if (out.Full()) return;
    const std::string p = path.empty() ? std::string(key) : path + "." + std::string(key);
    const std::string lower = Lower(key);
    if (Tree<T>::IsMap(*val)) {
      if (kSectionNames.contains(lower)) {
        if (auto c = SectionCandidate(rel, prefix, p, *val)) {
          out.Add(std::move(*c));
          // A mapping that gave a candidate is not searched again, so its own "url" or "dsn"
          // entries don't produce a second one. If it gave none, the walk goes on inside it and
          // can still find, say, database.postgres.
          continue;
        }
      }
      // The root is depth 0, so the deepest mapping entered is at depth 3 and its entries have
      // four-part paths. A section at a.b.c.db is therefore still read, but nothing below it is
      // searched.
      if (depth < 3) GenericCandidates(rel, prefix, *val, p, depth + 1, out);
    } else if (auto t = Tree<T>::Text(*val); t && kDSNKeys.contains(lower)) {
      DsnCandidate(rel, prefix, p, *t, out);
    }
  }
}

// Comments are stripped before parsing because Boost.JSON's default parser accepts strict JSON.
// Passing ec turns a syntax error into an empty result instead of an exception.
std::optional<json::value> DecodeJSONC(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(config::StripJSONC(text), ec);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace

std::string Yscalar(const json::value* v) {
  if (!v) return "";
  switch (v->kind()) {
    case json::kind::string:
      return std::string(v->get_string());
    case json::kind::int64:
      return std::to_string(v->get_int64());
    case json::kind::uint64:
      return std::to_string(v->get_uint64());
    case json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    case json::kind::double_: {
      // Fixed notation writes out all the zeros: the largest double takes 309 digits and the
      // tiniest ones need over 320 characters, so 512 is enough. A value of 5432.0 becomes "5432",
      // which can be used as a port.
      char buf[512];
      auto r = std::to_chars(buf, buf + sizeof buf, v->get_double(), std::chars_format::fixed);
      if (r.ec != std::errc()) return "";
      return std::string(buf, r.ptr);
    }
    default:
      return "";
  }
}

// A section named "app.db" with the key port becomes root, app, db, port. Keys of the unnamed
// section go straight into the root. Mappings that exist already are reused, so [db] and [db.pool]
// share the db node.
YPtr TomlToTree(const Sections& sections) {
  auto root = std::make_shared<YNode>();
  root->kind = YNode::Kind::Map;
  for (const auto& [name, keys] : sections) {
    YNode* cur = root.get();
    if (!name.empty()) {
      for (std::string_view part : SplitAll(name, '.')) {
        auto& slot = cur->map[std::string(part)];
        // If a plain value already holds this name, a new mapping takes its place, since the
        // remaining name parts and keys need a mapping to go into.
        if (!slot || !slot->IsMap()) {
          auto m = std::make_shared<YNode>();
          m->kind = YNode::Kind::Map;
          slot = m;
        }
        // Every node of this tree was made here, so it may still be filled in.
        cur = const_cast<YNode*>(slot.get());
      }
    }
    for (const auto& [k, v] : keys) {
      auto t = std::make_shared<YNode>();
      t->text = v;
      cur->map[k] = t;
    }
  }
  return root;
}

// Each format is brought to a tree that Tree can read and then walked from the root with an empty
// path. A file that can't be read or decoded adds nothing, and other kinds are ignored.
void ScanGenericConfig(const ScanCtx& ctx, const std::string& rel, SourceKind kind, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  const std::string prefix = "disc:" + rel;
  if (kind == SourceKind::GenericJSON) {
    auto doc = DecodeJSONC(text);
    if (!doc || !doc->is_object()) return;
    GenericCandidates(rel, prefix, *doc, "", 0, out);
  } else if (kind == SourceKind::GenericYAML) {
    auto doc = ParseYAMLMini(text);
    if (!doc) return;
    GenericCandidates(rel, prefix, **doc, "", 0, out);
  } else if (kind == SourceKind::GenericTOML) {
    // The temporary tree lives until the end of this full expression, which covers the whole walk.
    GenericCandidates(rel, prefix, *TomlToTree(ParseTOMLMini(text)), "", 0, out);
  }
}

// Takes the [env] table as a set of variables and leaves the choice of connections to
// EnvVarCandidates, the shared reader for environment variables. Without that table the file adds
// nothing.
void ScanCargoConfig(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  auto sections = ParseTOMLMini(text);
  auto env = sections.find("env");
  if (env == sections.end()) return;
  VarSet vars(env->second.begin(), env->second.end());
  EnvVarCandidates(vars, rel, "disc:" + rel, "Rust", true, out);
}

// Accepts a single connection object or an array of them, and brings both to one list of pointers
// into doc, which therefore has to outlive the loop.
void ScanORMConfig(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  auto doc = DecodeJSONC(text);
  if (!doc) return;
  std::vector<const json::object*> entries;
  static const json::object kEmpty;
  if (doc->is_array()) {
    for (const auto& e : doc->as_array()) {
      // A null element stays in the list as an empty object so that later elements keep their
      // array index. It has no type and is skipped below. An element of another kind, such as a
      // number, rejects the whole file.
      if (e.is_null()) entries.push_back(&kEmpty);
      else if (e.is_object()) entries.push_back(&e.as_object());
      else return;
    }
  } else if (doc->is_object()) {
    entries.push_back(&doc->as_object());
  } else {
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (out.Full()) return;
    const json::object& e = *entries[i];
    auto get = [&](const char* k) { return Cut(Yscalar(e.if_contains(k))); };
    // The comparison is exact, so an entry with a missing type or another spelling is skipped.
    if (get("type") != "postgres") continue;
    URLKeys keys;
    keys.host = get("host");
    keys.port = get("port");
    keys.database = get("database");
    keys.user = get("username");
    keys.password = get("password");
    auto kc = ConnFromURLAndKeys(get("url"), keys);
    if (!kc || kc->conn.Database.empty()) continue;
    std::string label = get("name");
    // The index counts skipped entries too: in an array with a mysql entry followed by an unnamed
    // postgres one, the second is labelled "1".
    if (label.empty()) label = std::to_string(i);
    Candidate c;
    c.Conn = std::move(kc->conn);
    c.Warnings = std::move(kc->warnings);
    c.Conn.Name = c.Conn.Database + " (" + rel + ": " + label + ")";
    c.ID = "disc:" + rel + "#" + label;
    c.Source = rel;
    c.Ecosystem = "TypeORM";
    out.Add(std::move(c));
  }
}

}  // namespace quelt::discover
