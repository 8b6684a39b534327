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

enum sourceKind : int {
  kindEnv = 0,
  kindAppSettings = 1,
  kindUserSecrets = 2,
  kindCompose = 3,
  kindPrisma = 4,
  kindAlembic = 5,
  kindRailsDB = 6,
  kindSpringProps = 7,
  kindSpringYAML = 8,
  kindDjango = 9,
  kindDevcontainer = 10,
  kindCargo = 11,
  kindGenericJSON = 12,
  kindGenericYAML = 13,
  kindGenericTOML = 14,
  kindORMConfig = 15,
  kindNodeLiteral = 16,
  kindPHP = 17,
};

// One file to read.
struct source {
  std::string rel;  // relative to the workspace root, '/' separators
  sourceKind kind;
  int rank;  // lower ranks are read first
  bool operator==(const source&) const = default;
};

// Variable name to value.
using VarSet = std::map<std::string, std::string>;

struct scanCtx {
  std::string root;
  Lookup lookup;    // the caller's lookup
  VarSet envChain;  // merged variables of the root-level .env files
  // IDs the scan already holds; readers stop once the scan is full.
  const std::unordered_set<std::string>* held = nullptr;

  // The env chain's value when non-empty, else the caller's lookup.
  std::string lookupVar(const std::string& name) const;
  std::string callerLookup(const std::string& name) const;
  Lookup lookupVarFn() const {
    return [this](const std::string& n) { return lookupVar(n); };
  }
};

// Gathers one reader's candidates and tells it when the scan cannot take
// more: once the IDs already held plus this reader's new distinct IDs reach
// the cap, every later candidate would be dropped anyway, so stopping there
// gives the same result while bounding the work of hostile files.
class Collector {
 public:
  explicit Collector(const scanCtx& ctx) : held_(ctx.held) {}
  void Add(Candidate c);
  bool Full() const;
  size_t size() const { return items_.size(); }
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
bool readCappedAbs(const std::string& path, std::string& out);
bool readCapped(const std::string& root, const std::string& rel, std::string& out);
// The path exists, following links, and is not a directory.
bool statFile(const std::string& root, const std::string& rel);
std::string joinPath(const std::string& root, const std::string& rel);
// The text of a secret file that a project file names (POSTGRES_PASSWORD_FILE):
// path is taken relative to the directory of the file at fromRel unless it is
// absolute, and read only when, all links resolved, it lies inside the root
// and is a regular file within the size cap. Trailing line ends are dropped,
// as the container's entry point drops them; nothing otherwise.
std::optional<std::string> readWorkspaceSecret(const std::string& root, const std::string& fromRel,
                                               std::string_view path);

// ---- Driver ----

struct classified {
  sourceKind kind;
  int rank;
};
std::optional<classified> classify(std::string_view name);
std::vector<source> collectSources(const std::string& root, const std::vector<std::string>& dirs);
std::vector<Candidate> parseSource(const scanCtx& ctx, const std::string& rel, sourceKind kind,
                                   int rank);
void fillPgpass(std::vector<Candidate>& cands);

// ---- Environment variables (.env, compose, dev containers, Cargo) ----

VarSet parseEnvFile(std::string_view text, const Lookup& lookup);
VarSet buildEnvChain(const std::string& root, const std::vector<source>& sources,
                     const Lookup& lookup);
void envVarCandidates(const VarSet& vars, const std::string& label, const std::string& idPrefix,
                      const std::string& eco, bool postgresRule, Collector& out);
// Gives the POSTGRES_* candidates from out[first] on the password that
// POSTGRES_PASSWORD_FILE names, when they have none (readWorkspaceSecret).
void fillPasswordFile(const scanCtx& ctx, const std::string& rel, const VarSet& vars, size_t first,
                      Collector& out);

// ---- Readers ----

void scanEnvFile(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanCompose(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanDevcontainer(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanAppSettings(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanUserSecrets(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanDjango(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanRailsDB(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanSpringProps(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanSpringYAML(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanPrisma(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanAlembic(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanGenericConfig(const scanCtx& ctx, const std::string& rel, sourceKind kind, Collector& out);
void scanCargoConfig(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanORMConfig(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanNodeLiteral(const scanCtx& ctx, const std::string& rel, Collector& out);
void scanPHP(const scanCtx& ctx, const std::string& rel, Collector& out);

// ---- Compose helpers ----

bool isPostgresImage(std::string_view image);
int shortFormPublished(std::string_view entry, std::string_view containerPort);
std::string_view firstRangePort(std::string_view text);

// ---- .NET helpers ----

base::Result<config::Connection> parseNpgsql(std::string_view text);
std::vector<std::string> splitNpgsqlPairs(std::string_view text);
std::string unquoteNpgsql(std::string_view value);
std::string userSecretsIDFor(const std::string& root, const std::string& rel);
std::string secretsFilePath(const std::string& id);
std::string userSecretsPathFor(const std::string& root, const std::string& rel);
void flattenJSON(const std::string& prefix, const boost::json::value& v,
                 std::map<std::string, std::string>& out, int depth);

// ---- Python (Django) helpers ----

std::optional<std::string_view> pyBraceBody(std::string_view text);
std::optional<std::string_view> extractPyBraceBlock(std::string_view text, std::string_view name);
std::map<std::string, std::string_view> extractPyAliases(std::string_view body);
std::map<std::string, std::string> parsePyDictFields(std::string_view body);
std::optional<std::string> pyStringLiteral(std::string_view text);

// ---- Generic configuration helpers ----

// A scalar of a JSON tree as text: strings unchanged, integers in decimal,
// booleans as true/false, other numbers in their shortest round-trip form
// without exponent; anything else (and null pointers) as empty text.
std::string yscalar(const boost::json::value* v);
// The TOML sections as a tree: dotted section names become nested mappings.
YPtr tomlToTree(const Sections& sections);

// ---- Other framework helpers ----

std::map<std::string, std::string> parseJavaProperties(std::string_view text);
struct prismaField {
  std::string key;
  std::string value;
};
std::vector<prismaField> parsePrismaDatasource(std::string_view text);

}  // namespace quelt::discover
