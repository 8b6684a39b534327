// Docker Compose and dev-container files. A compose service that runs a
// PostgreSQL image is itself a database; other services name one through
// their environment, and their service host names are rewritten to the port
// the database service publishes on the developer's machine.
#include <array>

#include <boost/json.hpp>

#include "config/jsonc.h"
#include "discover/connstr.h"
#include "discover/formats.h"
#include "discover/resolve.h"
#include "discover/scan.h"
#include "discover/text.h"

namespace quelt::discover {
namespace {

// Turns Compose and dev-container files into connection candidates appended to the caller's
// Collector; a file that cannot be read or parsed adds nothing. ScanCompose walks the services
// twice. The first pass records which ones run PostgreSQL and which host port each publishes for
// 5432; the second emits a candidate for each database service and corrects the hosts found in the
// other services' environments. The table must be complete before the second pass, because a
// service may name one listed after it. ScanDevcontainer has no services to map: it merges two
// environment objects and hands them to the same EnvVarCandidates extraction.
constexpr std::string_view kContainerPort = "5432";

// The host port that a service's "ports" value publishes for the container
// port, or 0.
int PublishedPort(const ScanCtx& ctx, const YNode* ports, std::string_view containerPort) {
  if (!ports || !ports->IsList()) return 0;
  const Lookup lv = ctx.LookupVarFn();
  for (const auto& e : ports->list) {
    if (e->IsMap()) {
      std::string target = ResolveShellVars(e->TextAt("target"), lv).text;
      std::string published = ResolveShellVars(e->TextAt("published"), lv).text;
      if (target != containerPort) continue;
      // A matching entry without a usable published port does not end the search, so a later entry
      // for the same container port can still supply one.
      if (auto p = ParsePort(FirstRangePort(published))) return *p;
    } else if (e->IsText()) {
      int p = ShortFormPublished(ResolveShellVars(e->text, lv).text, containerPort);
      if (p > 0) return p;
    }
  }
  return 0;
}

// Accepts both forms of "environment", a mapping or a list of NAME=value texts. A mapping value
// that is not text becomes an empty string, and a name repeated in a list keeps its last value.
VarSet ComposeEnvironment(const ScanCtx& ctx, const YNode* env) {
  VarSet vars;
  if (!env) return vars;
  const Lookup lv = ctx.LookupVarFn();
  if (env->IsMap()) {
    for (const auto& [k, v] : env->map)
      vars[k] = ResolveShellVars(v->IsText() ? v->text : std::string(), lv).text;
  } else if (env->IsList()) {
    for (const auto& e : env->list) {
      if (!e->IsText() || e->text.empty()) continue;
      std::string_view entry = e->text;
      if (size_t eq = entry.find('='); eq != std::string_view::npos) {
        vars[std::string(Trim(entry.substr(0, eq)))] = ResolveShellVars(entry.substr(eq + 1), lv).text;
      } else {
        // A bare name passes the variable through from the environment.
        std::string name(Trim(entry));
        vars[name] = ctx.LookupVar(name);
      }
    }
  }
  return vars;
}

// The password a PostgreSQL service reads from POSTGRES_PASSWORD_FILE (the
// image's convention). A compose secret is mounted at /run/secrets/<name>;
// its "file" in the top-level "secrets" mapping is what lies in the project.
std::string ComposePasswordFile(const ScanCtx& ctx, const std::string& rel, const YNode* secrets,
                                const std::string& path) {
  std::string file = path;
  constexpr std::string_view kMount = "/run/secrets/";
  // For /run/secrets/db_pw the key looked up is "db_pw". When that secret is not declared or names
  // no file, the path is tried as it was written.
  if (std::string_view(path).starts_with(kMount) && secrets && secrets->IsMap()) {
    if (const YNode* s = secrets->Get(std::string_view(path).substr(kMount.size())); s && s->IsMap())
      if (std::string f = ResolveShellVars(s->TextAt("file"), ctx.LookupVarFn()).text; !f.empty())
        file = f;
  }
  // A failed read gives an empty password, so the candidate is still offered.
  return Cut(ReadWorkspaceSecret(ctx.root, rel, file).value_or(std::string()));
}

Candidate ComposePGCandidate(const ScanCtx& ctx, const std::string& rel, const std::string& service,
                             const VarSet& vars, int port, const YNode* secrets) {
  auto get = [&](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : Cut(it->second);
  };
  const std::string user = get("POSTGRES_USER"), db = get("POSTGRES_DB");
  Candidate c;
  c.ID = "disc:" + rel + "#" + service;
  c.Source = rel + ": " + service;
  c.Ecosystem = "Docker Compose";
  auto& k = c.Conn;
  k.Host = "localhost";
  k.Port = port;
  k.User = user.empty() ? "postgres" : user;
  // Follows the image's own defaults: POSTGRES_USER=app without POSTGRES_DB gives database "app",
  // and with neither set both are "postgres".
  k.Database = !db.empty() ? db : !user.empty() ? user : "postgres";
  k.Password = get("POSTGRES_PASSWORD");
  if (k.Password.empty())
    if (auto it = vars.find("POSTGRES_PASSWORD_FILE"); it != vars.end() && !it->second.empty())
      k.Password = ComposePasswordFile(ctx, rel, secrets, it->second);
  // Port 0 means nothing is published. The candidate then keeps the service name and the container
  // port, which resolve only from inside the network, hence the warning.
  if (port == 0) {
    k.Host = service;
    k.Port = 5432;
    c.Warnings.push_back("service " + service +
                         " publishes no host port; only reachable inside the compose network");
  }
  k.Name = k.Database + " (" + rel + ": " + service + ")";
  return c;
}

}  // namespace

// The path is cut before the tag because a registry may carry a port:
// localhost:5000/postgis/postgis:16 becomes "postgis:16", then "postgis". For postgres@sha256:ab
// the colon cut leaves "postgres@sha256" and the '@' cut "postgres". The match is exact, so
// "postgres-exporter" does not count.
bool IsPostgresImage(std::string_view image) {
  if (image.empty()) return false;
  std::string_view name = image;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  name = name.substr(0, name.find(':'));
  name = name.substr(0, name.find('@'));
  static constexpr std::array<std::string_view, 6> kImages = {
      "cnpg", "postgis", "pgvector", "postgres", "postgresql", "timescaledb"};
  for (auto k : kImages)
    if (name == k) return true;
  return false;
}

// "5432-5440" gives "5432". A leading dash is not a range, so "-1" comes back whole.
std::string_view FirstRangePort(std::string_view text) {
  size_t dash = text.find('-');
  if (dash != std::string_view::npos && dash != 0) return text.substr(0, dash);
  return text;
}

int ShortFormPublished(std::string_view entry, std::string_view containerPort) {
  std::string_view t = Trim(entry);
  t = t.substr(0, t.find('/'));
  auto parts = SplitAll(t, ':');
  if (parts.size() != 2 && parts.size() != 3) return 0;
  if (Trim(parts.back()) != containerPort) return 0;
  auto p = ParsePort(FirstRangePort(parts[parts.size() - 2]));
  return p ? *p : 0;
}

void ScanCompose(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  auto doc = ParseYAMLMini(text);
  if (!doc) return;
  const YNode* services = (*doc)->Get("services");
  if (!services || !services->IsMap()) return;

  struct Info {
    bool postgres = false;
    int published = 0;
  };
  std::map<std::string, Info> table;
  const Lookup lv = ctx.LookupVarFn();
  for (const auto& [name, svc] : services->map) {
    if (!svc->IsMap()) continue;
    Info& in = table[name];
    in.postgres = IsPostgresImage(ResolveShellVars(svc->TextAt("image"), lv).text);
    in.published = PublishedPort(ctx, svc->Get("ports"), kContainerPort);
  }

  for (const auto& [name, svc] : services->map) {
    if (out.Full()) return;
    if (!svc->IsMap()) continue;
    VarSet vars = ComposeEnvironment(ctx, svc->Get("environment"));
    if (table[name].postgres) {
      out.Add(ComposePGCandidate(ctx, rel, name, vars, table[name].published, (*doc)->Get("secrets")));
      continue;
    }
    // Candidates from this index on come from the current service, so the loop below leaves those
    // of earlier services alone.
    size_t first = out.Size();
    EnvVarCandidates(vars, rel + ": " + name, "disc:" + rel + "#" + name, "Docker Compose", false, out);
    for (size_t i = first; i < out.Size(); ++i) {
      auto& c = out[i];
      // Must be a copy: Conn.Host is overwritten below, and the warning after that still needs the
      // service name.
      const std::string host = c.Conn.Host;
      if (host.empty() || host == "localhost") continue;
      auto it = table.find(host);
      // A host that is no service in this file, such as an external server, stays untouched.
      if (it == table.end()) continue;
      // The image is not consulted here, so a service built from a custom image is mapped too if
      // it publishes 5432. With "5433:5432" on service db, host db becomes localhost:5433.
      if (it->second.published == 0) {
        c.Warnings.push_back("host " + host + " is only reachable inside the compose network");
      } else {
        c.Conn.Host = "localhost";
        c.Conn.Port = it->second.published;
        c.Warnings.push_back("service host " + host + " mapped to localhost:" +
                             std::to_string(it->second.published));
      }
    }
  }
}

void ScanDevcontainer(const ScanCtx& ctx, const std::string& rel, Collector& out) {
  std::string text;
  if (!ReadCapped(ctx.root, rel, text)) return;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(config::StripJSONC(text), ec);
  if (ec || !doc.is_object()) return;
  // Key names match without regard to case, like the decoder of the file's
  // own tools; several spellings merge in document order.
  VarSet containerEnv, remoteEnv;
  for (const auto& member : doc.as_object()) {
    const std::string key = Lower(std::string_view(member.key().data(), member.key().size()));
    VarSet* dst = key == "containerenv" ? &containerEnv : key == "remoteenv" ? &remoteEnv : nullptr;
    if (!dst || member.value().is_null()) continue;
    // One value of the wrong type drops the whole file, since nothing has been added yet; a null
    // member is merely skipped.
    if (!member.value().is_object()) return;
    for (const auto& kv : member.value().as_object()) {
      if (!kv.value().is_string()) return;
      (*dst)[std::string(kv.key())] = std::string(kv.value().as_string());
    }
  }
  VarSet vars;
  // remoteEnv comes second so that its value wins when both objects set a name.
  for (const VarSet* src : {&containerEnv, &remoteEnv})
    for (const auto& [k, v] : *src) vars[k] = ResolveLocalEnv(v, ctx.lookup);
  if (vars.empty()) return;
  // Taken before the extraction, so that FillPasswordFile is told where this file's candidates
  // begin.
  const size_t first = out.Size();
  EnvVarCandidates(vars, rel, "disc:" + rel, "Dev Container", true, out);
  FillPasswordFile(ctx, rel, vars, first, out);
}

}  // namespace quelt::discover
