// The discovery driver: which files are read (a fixed, non-recursive set of
// places), in which order, by which reader; de-duplication, the cap, the
// password-file fill, and the signature that tells the server when to scan.
#include <algorithm>
#include <array>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "discover/scan.h"
#include "discover/text.h"
#include "pgconninfo/pgconninfo.h"

namespace quelt::discover {
namespace {

constexpr size_t kMaxDirs = 8;
constexpr size_t kMaxProbedDirs = 64;

struct fixedSource {
  const char* rel;
  sourceKind kind;
  int rank;
};
constexpr std::array<fixedSource, 3> kFixedSources = {{
    {"prisma/schema.prisma", kindPrisma, 30},
    {".devcontainer/devcontainer.json", kindDevcontainer, 40},
    {".cargo/config.toml", kindCargo, 30},
}};

// Root subdirectories never probed for Django settings.
const std::set<std::string, std::less<>> kSkipDirs = {
    "node_modules", "vendor", "target", "dist",       "build",      "bin",      "obj",
    "__pycache__",  "venv",   "env",    "static",     "media",      "migrations", "templates"};

struct dirEntry {
  std::string name;
  bool isDir;
};

// The entries of one directory; nothing when it cannot be listed. A
// symbolic link counts as a file, whatever it points to.
std::vector<dirEntry> listDir(const std::string& path) {
  std::vector<dirEntry> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
  ::closedir(d);
  return out;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

void writeStat(std::string& sig, const std::string& name, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  sig += fmt::format("{}|{}|{};", name, static_cast<long long>(st.st_size), ns);
}

}  // namespace

std::string scanCtx::callerLookup(const std::string& name) const {
  return lookup ? lookup(name) : std::string();
}

std::string scanCtx::lookupVar(const std::string& name) const {
  if (auto it = envChain.find(name); it != envChain.end() && !it->second.empty()) return it->second;
  return callerLookup(name);
}

void Collector::Add(Candidate c) {
  if (!held_ || !held_->contains(c.ID)) fresh_.insert(c.ID);
  items_.push_back(std::move(c));
}

bool Collector::Full() const {
  return (held_ ? held_->size() : 0) + fresh_.size() >= kMaxCandidates;
}

std::vector<std::string> ParseDirs(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : SplitAll(text, ',')) {
    std::string_view trimmed = Trim(piece);
    std::string cleaned = base::CleanPath(trimmed);
    if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with("/") ||
        trimmed.starts_with("/"))
      continue;
    if (std::find(out.begin(), out.end(), cleaned) != out.end()) continue;
    out.push_back(std::move(cleaned));
    if (out.size() == kMaxDirs) break;
  }
  return out;
}

std::optional<classified> classify(std::string_view n) {
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  if (n == ".env") return classified{kindEnv, 30};
  if (n.starts_with(".env.")) return classified{kindEnv, 20};
  if (n == "appsettings.json") return classified{kindAppSettings, 30};
  if (n.starts_with("appsettings.") && endsWith(n, ".json")) return classified{kindAppSettings, 20};
  if (endsWith(n, ".csproj")) return classified{kindUserSecrets, 15};
  if (is({"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"}))
    return classified{kindCompose, 40};
  if (n == "schema.prisma") return classified{kindPrisma, 30};
  if (n == "alembic.ini") return classified{kindAlembic, 30};
  if (n == "database.yml") return classified{kindRailsDB, 30};
  if (n == "application.properties") return classified{kindSpringProps, 30};
  if (is({"application.yml", "application.yaml"})) return classified{kindSpringYAML, 30};
  if (n.starts_with("application-") && endsWith(n, ".properties")) return classified{kindSpringProps, 20};
  if (n.starts_with("application-") && (endsWith(n, ".yml") || endsWith(n, ".yaml")))
    return classified{kindSpringYAML, 20};
  if (n == "settings.py") return classified{kindDjango, 30};
  if (n == "devcontainer.json") return classified{kindDevcontainer, 40};
  if (n == "config.json") return classified{kindGenericJSON, 50};
  if (is({"config.yml", "config.yaml"})) return classified{kindGenericYAML, 50};
  if (n == "config.toml") return classified{kindGenericTOML, 50};
  if (n == "ormconfig.json") return classified{kindORMConfig, 50};
  if (is({"knexfile.js", "knexfile.ts", "datasource.ts"})) return classified{kindNodeLiteral, 50};
  if (is({"config.php", "database.php"})) return classified{kindPHP, 50};
  return std::nullopt;
}

std::vector<source> collectSources(const std::string& root, const std::vector<std::string>& dirs) {
  std::vector<source> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string rel, sourceKind kind, int rank) {
    if (!seen.insert(rel).second) return;
    out.push_back({std::move(rel), kind, rank});
  };

  std::vector<std::string> rootDirs;
  for (const auto& e : listDir(root)) {
    if (e.isDir) {
      rootDirs.push_back(e.name);
      continue;
    }
    if (auto c = classify(e.name)) add(e.name, c->kind, c->rank);
  }
  for (const auto& dir : dirs)
    for (const auto& e : listDir(joinPath(root, dir)))
      if (!e.isDir)
        if (auto c = classify(e.name)) add(dir + "/" + e.name, c->kind, c->rank);

  for (const auto& f : kFixedSources)
    if (statFile(root, f.rel)) add(f.rel, f.kind, f.rank);

  for (const auto& e : listDir(joinPath(root, "src/main/resources"))) {
    if (e.isDir || !e.name.starts_with("application")) continue;
    if (auto c = classify(e.name); c && (c->kind == kindSpringProps || c->kind == kindSpringYAML))
      add("src/main/resources/" + e.name, c->kind, c->rank);
  }

  std::sort(rootDirs.begin(), rootDirs.end());
  size_t probed = 0;
  for (const auto& d : rootDirs) {
    if (d.starts_with(".") || kSkipDirs.contains(d)) continue;
    if (probed++ == kMaxProbedDirs) break;
    if (statFile(root, d + "/settings.py")) add(d + "/settings.py", kindDjango, 30);
    // One look at the settings package spares five for the many packages
    // that have none (this runs on every connection listing).
    if (!isDirectory(joinPath(root, d + "/settings"))) continue;
    for (const char* word : {"base", "local", "development", "production", "settings"}) {
      std::string rel = d + "/settings/" + word + ".py";
      std::string_view w = word;
      int rank = (w == "local" || w == "development" || w == "production") ? 20 : 30;
      if (statFile(root, rel)) add(std::move(rel), kindDjango, rank);
    }
  }

  std::stable_sort(out.begin(), out.end(), [](const source& a, const source& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.rel < b.rel;
  });
  return out;
}

namespace {

void runReader(const scanCtx& ctx, const std::string& rel, sourceKind kind, Collector& out) {
  switch (kind) {
    case kindEnv: scanEnvFile(ctx, rel, out); break;
    case kindAppSettings: scanAppSettings(ctx, rel, out); break;
    case kindUserSecrets: scanUserSecrets(ctx, rel, out); break;
    case kindCompose: scanCompose(ctx, rel, out); break;
    case kindPrisma: scanPrisma(ctx, rel, out); break;
    case kindAlembic: scanAlembic(ctx, rel, out); break;
    case kindRailsDB: scanRailsDB(ctx, rel, out); break;
    case kindSpringProps: scanSpringProps(ctx, rel, out); break;
    case kindSpringYAML: scanSpringYAML(ctx, rel, out); break;
    case kindDjango: scanDjango(ctx, rel, out); break;
    case kindDevcontainer: scanDevcontainer(ctx, rel, out); break;
    case kindCargo: scanCargoConfig(ctx, rel, out); break;
    case kindGenericJSON:
    case kindGenericYAML:
    case kindGenericTOML: scanGenericConfig(ctx, rel, kind, out); break;
    case kindORMConfig: scanORMConfig(ctx, rel, out); break;
    case kindNodeLiteral: scanNodeLiteral(ctx, rel, out); break;
    case kindPHP: scanPHP(ctx, rel, out); break;
    default: break;
  }
}

}  // namespace

std::vector<Candidate> parseSource(const scanCtx& ctx, const std::string& rel, sourceKind kind,
                                   int /*rank*/) {
  Collector out(ctx);
  // A reader's failure must cost only its own file: discovery reports no
  // errors, and one odd project file must not hide the others.
  try {
    runReader(ctx, rel, kind, out);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<Candidate> cands = out.Take();
  for (auto& c : cands) c.SourceFile = rel;
  return cands;
}

void fillPgpass(std::vector<Candidate>& cands) {
  for (auto& c : cands) {
    auto& k = c.Conn;
    if (!k.Password.empty() || k.Host.empty() || k.User.empty() || k.Database.empty()) continue;
    std::string pw = pgconninfo::LookupPgpass("", k.Host, k.Port, k.Database, k.User);
    if (pw.empty()) continue;
    k.Password = std::move(pw);
    c.Warnings.push_back("password filled from pgpass");
  }
}

std::string Signature(const std::string& root, const std::vector<std::string>& dirs) {
  if (root.empty()) return "";
  std::string sig = "dirs=";
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i) sig += ',';
    sig += dirs[i];
  }
  sig += ';';
  for (const auto& s : collectSources(root, dirs)) {
    writeStat(sig, s.rel, joinPath(root, s.rel));
    if (s.kind == kindUserSecrets)
      if (std::string p = userSecretsPathFor(root, s.rel); !p.empty()) writeStat(sig, "usersecrets:" + p, p);
  }
  return sig;
}

std::vector<Candidate> Scan(const std::string& root, const std::vector<std::string>& dirs,
                            const Lookup& lookup) {
  std::vector<Candidate> result;
  if (root.empty()) return result;
  const std::vector<source> sources = collectSources(root, dirs);
  std::unordered_set<std::string> held;
  scanCtx ctx;
  ctx.root = root;
  ctx.lookup = lookup;
  ctx.envChain = buildEnvChain(root, sources, lookup);
  ctx.held = &held;
  for (const auto& s : sources) {
    if (result.size() >= kMaxCandidates) break;
    for (auto& c : parseSource(ctx, s.rel, s.kind, s.rank)) {
      if (!held.insert(c.ID).second) continue;
      result.push_back(std::move(c));
      if (result.size() >= kMaxCandidates) break;
    }
  }
  fillPgpass(result);
  for (auto& c : result) c.Conn.ID = c.ID;
  return result;
}

}  // namespace quelt::discover
