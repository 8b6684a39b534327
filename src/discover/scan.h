// Package-internal surface of discovery: the scan context handed to every
// reader, the candidate collector that bounds them, the file list, and the
// readers with the helpers their tests exercise.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "discover/discover.h"
#include "discover/formats.h"

namespace quelt::discover {

// At most this many candidates come out of one scan.
inline constexpr size_t kMaxCandidates = 64;
// At most this many bytes are read of any file.
inline constexpr size_t kMaxFileBytes = 262144;

enum class SourceKind : int {
  Env = 0,
  AppSettings = 1,
  UserSecrets = 2,
  Compose = 3,
  Prisma = 4,
  Alembic = 5,
  RailsDB = 6,
  SpringProps = 7,
  SpringYAML = 8,
  Django = 9,
  Devcontainer = 10,
  Cargo = 11,
  GenericJSON = 12,
  GenericYAML = 13,
  GenericTOML = 14,
  ORMConfig = 15,
  NodeLiteral = 16,
  PHP = 17,
};

// One file to read.
struct Source {
  std::string rel;  // relative to the workspace root, '/' separators
  SourceKind kind;
  int rank;  // lower ranks are read first
  bool operator==(const Source&) const = default;
};

// Variable name to value.
using VarSet = std::map<std::string, std::string>;

struct ScanCtx {
  std::string root;
  Lookup lookup;    // the caller's lookup
  VarSet envChain;  // merged variables of the root-level .env files
  // IDs the scan already holds; readers stop once the scan is full.
  const std::unordered_set<std::string>* held = nullptr;

  // The env chain's value when non-empty, else the caller's lookup.
  std::string LookupVar(const std::string& name) const;
  std::string CallerLookup(const std::string& name) const;
  Lookup LookupVarFn() const {
    return [this](const std::string& n) { return LookupVar(n); };
  }
};

// Gathers one reader's candidates and tells it when the scan cannot take
// more: once the IDs already held plus this reader's new distinct IDs reach
// the cap, every later candidate would be dropped anyway, so stopping there
// gives the same result while bounding the work of hostile files.
class Collector {
 public:
  explicit Collector(const ScanCtx& ctx) : held_(ctx.held) {}
  void Add(Candidate c);
  bool Full() const;
  size_t Size() const { return items_.size(); }
  Candidate& operator[](size_t i) { return items_[i]; }
  std::vector<Candidate> Take() { return std::move(items_); }

 private:
  const std::unordered_set<std::string>* held_;
  std::unordered_set<std::string> fresh_;
  std::vector<Candidate> items_;
};

// ---- Files ----

// Reads at most kMaxFileBytes of a regular file. Anything else (directory,
// FIFO, device, socket, missing) reports false without blocking.
bool ReadCappedAbs(const std::string& path, std::string& out);
bool ReadCapped(const std::string& root, const std::string& rel, std::string& out);
// The path exists, following links, and is not a directory.
bool StatFile(const std::string& root, const std::string& rel);
std::string JoinPath(const std::string& root, const std::string& rel);
// The text of a secret file that a project file names (POSTGRES_PASSWORD_FILE):
// path is taken relative to the directory of the file at fromRel unless it is
// absolute, and read only when, all links resolved, it lies inside the root
// and is a regular file within the size cap. Trailing line ends are dropped,
// as the container's entry point drops them; nothing otherwise.
std::optional<std::string> ReadWorkspaceSecret(const std::string& root, const std::string& fromRel,
                                               std::string_view path);

// ---- Driver ----

struct Classified {
  SourceKind kind;
  int rank;
};
std::optional<Classified> Classify(std::string_view name);
std::vector<Source> CollectSources(const std::string& root, const std::vector<std::string>& dirs);
std::vector<Candidate> ParseSource(const ScanCtx& ctx, const std::string& rel, SourceKind kind,
                                   int rank);
void FillPgpass(std::vector<Candidate>& cands);

// ---- Environment variables (.env, compose, dev containers, Cargo) ----

VarSet ParseEnvFile(std::string_view text, const Lookup& lookup);
VarSet BuildEnvChain(const std::string& root, const std::vector<Source>& sources,
                     const Lookup& lookup);
void EnvVarCandidates(const VarSet& vars, const std::string& label, const std::string& idPrefix,
                      const std::string& eco, bool postgresRule, Collector& out);
// Gives the POSTGRES_* candidates from out[first] on the password that
// POSTGRES_PASSWORD_FILE names, when they have none (readWorkspaceSecret).
void FillPasswordFile(const ScanCtx& ctx, const std::string& rel, const VarSet& vars, size_t first,
                      Collector& out);

// ---- Readers ----

void ScanEnvFile(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanCompose(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanDevcontainer(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanAppSettings(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanUserSecrets(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanDjango(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanRailsDB(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanSpringProps(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanSpringYAML(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanPrisma(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanAlembic(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanGenericConfig(const ScanCtx& ctx, const std::string& rel, SourceKind kind, Collector& out);
void ScanCargoConfig(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanORMConfig(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanNodeLiteral(const ScanCtx& ctx, const std::string& rel, Collector& out);
void ScanPHP(const ScanCtx& ctx, const std::string& rel, Collector& out);

// ---- Compose helpers ----

bool IsPostgresImage(std::string_view image);
int ShortFormPublished(std::string_view entry, std::string_view containerPort);
std::string_view FirstRangePort(std::string_view text);

// ---- .NET helpers ----

base::Result<config::Connection> ParseNpgsql(std::string_view text);
std::vector<std::string> SplitNpgsqlPairs(std::string_view text);
std::string UnquoteNpgsql(std::string_view value);
std::string UserSecretsIDFor(const std::string& root, const std::string& rel);
std::string SecretsFilePath(const std::string& id);
std::string UserSecretsPathFor(const std::string& root, const std::string& rel);
void FlattenJSON(const std::string& prefix, const boost::json::value& v,
                 std::map<std::string, std::string>& out, int depth);

// ---- Python (Django) helpers ----

std::optional<std::string_view> PyBraceBody(std::string_view text);
std::optional<std::string_view> ExtractPyBraceBlock(std::string_view text, std::string_view name);
std::map<std::string, std::string_view> ExtractPyAliases(std::string_view body);
std::map<std::string, std::string> ParsePyDictFields(std::string_view body);
std::optional<std::string> PyStringLiteral(std::string_view text);

// ---- Generic configuration helpers ----

// A scalar of a JSON tree as text: strings unchanged, integers in decimal,
// booleans as true/false, other numbers in their shortest round-trip form
// without exponent; anything else (and null pointers) as empty text.
std::string Yscalar(const boost::json::value* v);
// The TOML sections as a tree: dotted section names become nested mappings.
YPtr TomlToTree(const Sections& sections);

// ---- Other framework helpers ----

std::map<std::string, std::string> ParseJavaProperties(std::string_view text);
struct PrismaField {
  std::string key;
  std::string value;
};
std::vector<PrismaField> ParsePrismaDatasource(std::string_view text);

}  // namespace quelt::discover
