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

// A file at a known path below the root, with the kind and rank it is added under; a lower rank is
// read earlier.
struct FixedSource {
  const char* rel;
  SourceKind kind;
  int rank;
};
constexpr std::array<FixedSource, 3> kFixedSources = {{
    {"prisma/schema.prisma", SourceKind::Prisma, 30},
    {".devcontainer/devcontainer.json", SourceKind::Devcontainer, 40},
    {".cargo/config.toml", SourceKind::Cargo, 30},
}};

// Root subdirectories never probed for Django settings.
const std::set<std::string, std::less<>> kSkipDirs = {
    "node_modules", "vendor", "target", "dist",       "build",      "bin",      "obj",
    "__pycache__",  "venv",   "env",    "static",     "media",      "migrations", "templates"};

struct DirEntry {
  std::string name;
  bool isDir;
};

// The entries of one directory; nothing when it cannot be listed. A
// symbolic link counts as a file, whatever it points to.
std::vector<DirEntry> ListDir(const std::string& path) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The type in the entry spares a stat. File systems that do not report one answer DT_UNKNOWN
    // and need the fstatat below, which does not follow links.
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // The name is copied because the next readdir may overwrite the entry.
    out.push_back({std::string(name), isDir});
  }
  ::closedir(d);
  return out;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Appends name, size and modification time in nanoseconds: a 120-byte .env modified at 1 s and 5
// ns adds ".env|120|1000000005;". A file that cannot be examined adds nothing, so its removal also
// changes the text.
void WriteStat(std::string& sig, const std::string& name, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  sig += fmt::format("{}|{}|{};", name, static_cast<long long>(st.st_size), ns);
}

}  // namespace

// Calling an empty std::function would throw, so it is tested first and answers like an unset
// variable.
std::string ScanCtx::CallerLookup(const std::string& name) const {
  return lookup ? lookup(name) : std::string();
}

// The variables in envChain come before the caller's; an empty value there counts as unset and
// falls through.
std::string ScanCtx::LookupVar(const std::string& name) const {
  if (auto it = envChain.find(name); it != envChain.end() && !it->second.empty()) return it->second;
  return CallerLookup(name);
}

// Stores every candidate but counts just the distinct IDs that Scan does not hold yet, because
// Scan drops repeats and they must not use up room.
void Collector::Add(Candidate c) {
  if (!held_ || !held_->contains(c.ID)) fresh_.insert(c.ID);
  items_.push_back(std::move(c));
}

// Adds the IDs already held to the new ones: 60 held and 4 new reach the limit of 64, and the
// reader can stop.
bool Collector::Full() const {
  return (held_ ? held_->size() : 0) + fresh_.size() >= kMaxCandidates;
}

// Pieces are trimmed and cleaned before the tests, so two spellings that clean to the same path
// count once. Absolute paths and those climbing out of the workspace are dropped, as is ".", since
// the root is scanned anyway. Pieces after the eighth accepted directory are ignored.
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

// Decides by the bare file name, with case significant. Lower ranks are read first: a variant such
// as .env.local or appsettings.Development.json (20) comes before its general file (30), and
// generic names such as config.json (50) come last. A name that matches nothing is not a source.
std::optional<Classified> Classify(std::string_view n) {
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  if (n == ".env") return Classified{SourceKind::Env, 30};
  if (n.starts_with(".env.")) return Classified{SourceKind::Env, 20};
  if (n == "appsettings.json") return Classified{SourceKind::AppSettings, 30};
  if (n.starts_with("appsettings.") && EndsWith(n, ".json")) return Classified{SourceKind::AppSettings, 20};
  // Rank 15 is the lowest in use, so user secrets are read before the other sources.
  if (EndsWith(n, ".csproj")) return Classified{SourceKind::UserSecrets, 15};
  if (is({"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"}))
    return Classified{SourceKind::Compose, 40};
  if (n == "schema.prisma") return Classified{SourceKind::Prisma, 30};
  if (n == "alembic.ini") return Classified{SourceKind::Alembic, 30};
  if (n == "database.yml") return Classified{SourceKind::RailsDB, 30};
  if (n == "application.properties") return Classified{SourceKind::SpringProps, 30};
  if (is({"application.yml", "application.yaml"})) return Classified{SourceKind::SpringYAML, 30};
  if (n.starts_with("application-") && EndsWith(n, ".properties")) return Classified{SourceKind::SpringProps, 20};
  if (n.starts_with("application-") && (EndsWith(n, ".yml") || EndsWith(n, ".yaml")))
    return Classified{SourceKind::SpringYAML, 20};
  if (n == "settings.py") return Classified{SourceKind::Django, 30};
  if (n == "devcontainer.json") return Classified{SourceKind::Devcontainer, 40};
  if (n == "config.json") return Classified{SourceKind::GenericJSON, 50};
  if (is({"config.yml", "config.yaml"})) return Classified{SourceKind::GenericYAML, 50};
  if (n == "config.toml") return Classified{SourceKind::GenericTOML, 50};
  if (n == "ormconfig.json") return Classified{SourceKind::ORMConfig, 50};
  if (is({"knexfile.js", "knexfile.ts", "datasource.ts"})) return Classified{SourceKind::NodeLiteral, 50};
  if (is({"config.php", "database.php"})) return Classified{SourceKind::PHP, 50};
  return std::nullopt;
}

// Gathers paths from the root, the extra directories, the fixed places, the Spring resources
// directory and the Django probes. Scan and Signature both call it and so agree on the files.
// Directory listings come in no set order; the final sort makes the result repeatable.
std::vector<Source> CollectSources(const std::string& root, const std::vector<std::string>& dirs) {
  std::vector<Source> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string rel, SourceKind kind, int rank) {
    // The first place that adds a path fixes its kind and rank; later finds of the same path are
    // ignored.
    if (!seen.insert(rel).second) return;
    out.push_back({std::move(rel), kind, rank});
  };

  std::vector<std::string> rootDirs;
  for (const auto& e : ListDir(root)) {
    if (e.isDir) {
      rootDirs.push_back(e.name);
      continue;
    }
    if (auto c = Classify(e.name)) add(e.name, c->kind, c->rank);
  }
  for (const auto& dir : dirs)
    for (const auto& e : ListDir(JoinPath(root, dir)))
      if (!e.isDir)
        if (auto c = Classify(e.name)) add(dir + "/" + e.name, c->kind, c->rank);

  for (const auto& f : kFixedSources)
    if (StatFile(root, f.rel)) add(f.rel, f.kind, f.rank);

  for (const auto& e : ListDir(JoinPath(root, "src/main/resources"))) {
    if (e.isDir || !e.name.starts_with("application")) continue;
    if (auto c = Classify(e.name); c && (c->kind == SourceKind::SpringProps || c->kind == SourceKind::SpringYAML))
      add("src/main/resources/" + e.name, c->kind, c->rank);
  }

  // Sorted so that the limit below picks the same directories on each run, whatever order the
  // listing gave.
  std::sort(rootDirs.begin(), rootDirs.end());
  size_t probed = 0;
  for (const auto& d : rootDirs) {
    if (d.starts_with(".") || kSkipDirs.contains(d)) continue;
    // Names skipped above do not count. The test sees the value before the increment, so 64
    // directories are probed and the 65th ends the loop.
    if (probed++ == kMaxProbedDirs) break;
    if (StatFile(root, d + "/settings.py")) add(d + "/settings.py", SourceKind::Django, 30);
    // One look at the settings package spares five for the many packages
    // that have none (this runs on every connection listing).
    if (!IsDirectory(JoinPath(root, d + "/settings"))) continue;
    for (const char* word : {"base", "local", "development", "production", "settings"}) {
      std::string rel = d + "/settings/" + word + ".py";
      std::string_view w = word;
      // Modules for one environment rank before base and settings, like the other variant files.
      int rank = (w == "local" || w == "development" || w == "production") ? 20 : 30;
      if (StatFile(root, rel)) add(std::move(rel), SourceKind::Django, rank);
    }
  }

  std::stable_sort(out.begin(), out.end(), [](const Source& a, const Source& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.rel < b.rel;
  });
  return out;
}

namespace {

void RunReader(const ScanCtx& ctx, const std::string& rel, SourceKind kind, Collector& out) {
  switch (kind) {
    case SourceKind::Env: ScanEnvFile(ctx, rel, out); break;
    case SourceKind::AppSettings: ScanAppSettings(ctx, rel, out); break;
    case SourceKind::UserSecrets: ScanUserSecrets(ctx, rel, out); break;
    case SourceKind::Compose: ScanCompose(ctx, rel, out); break;
    case SourceKind::Prisma: ScanPrisma(ctx, rel, out); break;
    case SourceKind::Alembic: ScanAlembic(ctx, rel, out); break;
    case SourceKind::RailsDB: ScanRailsDB(ctx, rel, out); break;
    case SourceKind::SpringProps: ScanSpringProps(ctx, rel, out); break;
    case SourceKind::SpringYAML: ScanSpringYAML(ctx, rel, out); break;
    case SourceKind::Django: ScanDjango(ctx, rel, out); break;
    case SourceKind::Devcontainer: ScanDevcontainer(ctx, rel, out); break;
    case SourceKind::Cargo: ScanCargoConfig(ctx, rel, out); break;
    case SourceKind::GenericJSON:
    case SourceKind::GenericYAML:
    case SourceKind::GenericTOML: ScanGenericConfig(ctx, rel, kind, out); break;
    case SourceKind::ORMConfig: ScanORMConfig(ctx, rel, out); break;
    case SourceKind::NodeLiteral: ScanNodeLiteral(ctx, rel, out); break;
    case SourceKind::PHP: ScanPHP(ctx, rel, out); break;
    default: break;
  }
}

}  // namespace

// Runs one reader with its own Collector, which learns through ctx the IDs Scan already holds, and
// stamps the file's path on each result.
std::vector<Candidate> ParseSource(const ScanCtx& ctx, const std::string& rel, SourceKind kind,
                                   int /*rank*/) {
  Collector out(ctx);
  // A reader's failure must cost only its own file: discovery reports no
  // errors, and one odd project file must not hide the others.
  try {
    RunReader(ctx, rel, kind, out);
  } catch (const std::exception&) {
    // What the reader had added before it threw is dropped as well.
    return {};
  }
  std::vector<Candidate> cands = out.Take();
  for (auto& c : cands) c.SourceFile = rel;
  return cands;
}

// Host, user and database must all be set, as they go into the password-file lookup; a password
// from the project file is left alone.
void FillPgpass(std::vector<Candidate>& cands) {
  for (auto& c : cands) {
    auto& k = c.Conn;
    if (!k.Password.empty() || k.Host.empty() || k.User.empty() || k.Database.empty()) continue;
    std::string pw = pgconninfo::LookupPgpass("", k.Host, k.Port, k.Database, k.User);
    if (pw.empty()) continue;
    k.Password = std::move(pw);
    c.Warnings.push_back("password filled from pgpass");
  }
}

// The directory list comes first, then the sources in sorted order, so an unchanged workspace
// gives the same text again.
std::string Signature(const std::string& root, const std::vector<std::string>& dirs) {
  if (root.empty()) return "";
  std::string sig = "dirs=";
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i) sig += ',';
    sig += dirs[i];
  }
  sig += ';';
  for (const auto& s : CollectSources(root, dirs)) {
    WriteStat(sig, s.rel, JoinPath(root, s.rel));
    // The secrets file is not itself a source, so it gets an entry of its own; otherwise an edit
    // to it would go unnoticed.
    if (s.kind == SourceKind::UserSecrets)
      if (std::string p = UserSecretsPathFor(root, s.rel); !p.empty()) WriteStat(sig, "usersecrets:" + p, p);
  }
  return sig;
}

// Sources are read in rank order, so of two candidates with one ID the one from the lower rank
// wins. The variable chain is built from the whole source list before the first reader runs, since
// readers resolve names through it.
std::vector<Candidate> Scan(const std::string& root, const std::vector<std::string>& dirs,
                            const Lookup& lookup) {
  std::vector<Candidate> result;
  if (root.empty()) return result;
  const std::vector<Source> sources = CollectSources(root, dirs);
  std::unordered_set<std::string> held;
  ScanCtx ctx;
  ctx.root = root;
  ctx.lookup = lookup;
  ctx.envChain = BuildEnvChain(root, sources, lookup);
  // Readers see this set grow through the pointer, which lets Collector::Full stop them in time;
  // held must outlive ctx.
  ctx.held = &held;
  for (const auto& s : sources) {
    if (result.size() >= kMaxCandidates) break;
    for (auto& c : ParseSource(ctx, s.rel, s.kind, s.rank)) {
      if (!held.insert(c.ID).second) continue;
      result.push_back(std::move(c));
      if (result.size() >= kMaxCandidates) break;
    }
  }
  // Runs after de-duplication and the limit, so passwords are looked up just for candidates that
  // are returned.
  FillPgpass(result);
  for (auto& c : result) c.Conn.ID = c.ID;
  return result;
}

}  // namespace quelt::discover
