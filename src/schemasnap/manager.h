// The schema snapshots of one server process: per connection identity an
// on-disk tree of one SQL file per database object under
// <global dir>/schema/<key>/current, its _meta.json, and the in-memory
// caches of that metadata and of its dependency index.
//
// Locks: mu_ guards the per-key state map only and is never held across
// file or database work. Each key has a build mutex, held for a whole
// build (builds of one key run one at a time, different keys in parallel),
// and a metadata mutex, held while the key's cached metadata is swapped and
// its _meta.json rewritten, so that a single-object refresh (which takes no
// build mutex) and a build never interleave their metadata. Order: build
// mutex, then metadata mutex, then mu_. Cached Meta and Index values are
// immutable once stored: readers share them, writers store new ones.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "config/connection.h"
#include "db/session/engine.h"
#include "schemasnap/deps.h"
#include "schemasnap/facts.h"
#include "schemasnap/meta.h"
#include "schemasnap/steps.h"

namespace quelt::db::pg {
class Conn;
}  // namespace quelt::db::pg

namespace quelt::schemasnap {

class ConnCache;  // conns.h

// The answer of Build and RefreshObject when the server has no global
// directory.
inline constexpr const char* kDisabledMessage = "schema snapshots are disabled (no global directory)";

// What a Build did (not stored).
struct Result {
  bool Changed = false;         // the tree was rebuilt
  bool Patched = false;         // ... in place, only the objects a change touched (not part of any answer)
  int64_t DurationMS = 0;       // of the build that made the current tree
  base::Time CheckedAt;         // time of this fingerprint check
  int64_t CheckDurationMS = 0;  // 0 after a rebuild
  base::Time GeneratedAt;
  int ObjectCount = 0;
  std::string ServerVersion;
  std::string Dir;  // the current tree
  std::vector<Step> Steps;  // where the time went (not part of any answer)
};

// The last fingerprint check of a key in this process.
struct CheckStamp {
  base::Time at;
  int64_t durMS = 0;
};

// What RefreshObject found.
struct RefreshResult {
  std::string Content;
  bool Changed = false;  // the file was rewritten
  bool Missing = false;  // the object is gone from the database (file kept)
};

class Manager {
 public:
  // root = global_dir + "/schema"; an empty global directory disables
  // snapshots.
  explicit Manager(const std::string& globalDir);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The snapshot key of a connection: its identity, so connections with
  // equal parameters share one snapshot.
  static std::string Key(const config::Connection& c);

  bool Enabled() const { return !root_.empty(); }
  const std::string& Root() const { return root_; }
  // root/key and root/key/current; empty when disabled or the key is empty.
  std::string Dir(const std::string& key) const;
  std::string CurrentDir(const std::string& key) const;

  // Checks the catalogue fingerprint on the key's kept connection (or a
  // new one; see connCache) and rebuilds
  // the tree when it changed, when there is no usable snapshot, or when
  // force is set. Database errors come back unchanged; the current tree
  // and _meta.json then stay as they were.
  base::Result<schemasnap::Result> Build(const base::Context& ctx, db::Engine& engine, bool force,
                                         const config::Connection& c);

  // The key's metadata, or null when it has none (and when disabled or the
  // key is empty). An unreadable or undecodable file is an error.
  base::Result<std::shared_ptr<const schemasnap::Meta>> Meta(const std::string& key);
  // The key's build facts and last seen fingerprint, from memory, else
  // _check.json, else the metadata; nullopt without a snapshot.
  base::Result<std::optional<schemasnap::Summary>> Summary(const std::string& key);
  // The key's index, built from its metadata; null without metadata.
  base::Result<std::shared_ptr<const schemasnap::Index>> Index(const std::string& key);
  // The key's last fingerprint check in this process, if any.
  std::optional<CheckStamp> LastCheck(const std::string& key);

  // Re-reads one object (path relative to the current tree) from the
  // database and rewrites its file when its DDL changed. A path that is not
  // part of the snapshot, or whose file is gone, is an error carrying
  // kErrNotExist. Takes no build mutex.
  base::Result<RefreshResult> RefreshObject(const base::Context& ctx, db::Engine& engine, const std::string& path,
                                            const config::Connection& c);

  // Forgets the key's caches and deletes root/key; errors are ignored.
  void Remove(const std::string& key);
  // Deletes leftover staging-* and old-* directories of every key. A
  // staging directory of a live process and an old directory younger than
  // a minute are left alone: another server sharing the global directory
  // may be in the middle of a build.
  void SweepStale();

 private:
  struct KeyState {
    std::shared_ptr<std::mutex> build;      // created on first use, never removed
    std::shared_ptr<std::mutex> metaWrite;  // see the header comment
    std::shared_ptr<const schemasnap::Meta> meta;
    std::shared_ptr<const schemasnap::Index> idx;
    std::optional<CheckStamp> check;
    std::optional<schemasnap::Summary> summary;
    uint64_t gen = 0;       // bumped whenever meta is stored or dropped
    bool building = false;  // a rebuild runs: what is read is not cached
  };

  std::string MetaPath(const std::string& key) const;
  std::string SummaryPath(const std::string& key) const;
  void StoreSummary(const std::string& key, const schemasnap::Summary& s);
  std::shared_ptr<std::mutex> BuildLock(const std::string& key);
  std::shared_ptr<std::mutex> MetaLock(const std::string& key);
  void Store(const std::string& key, std::shared_ptr<const schemasnap::Meta> m,
             std::shared_ptr<const schemasnap::Index> ix);
  void RecordCheck(const std::string& key, base::Time at, int64_t durMs);
  // The key's metadata m to change into its successor: m itself, taken out
  // of the cache, when nothing but the cache shares it, else a copy. The
  // cache then has no metadata until the next Store (a reader meanwhile
  // reads the file).
  std::shared_ptr<schemasnap::Meta> TakeMeta(const std::string& key, std::shared_ptr<const schemasnap::Meta> m);
  // building: forget the cached metadata and index for a rebuild and cache
  // none until it ends; false: the rebuild ended.
  void DropCaches(const std::string& key, bool building);
  // read: the metadata file's text as the refresh found it, when nothing
  // was in memory.
  void UpdateObjectDeps(const std::string& key, const std::string& path, const std::string& content,
                        const MetaText* read = nullptr);

  // The steps of a Build, whose state is one BuildRun (manager.cpp).
  struct BuildRun;
  // The answer that nothing changed since the stored snapshot.
  void AnswerUnchanged(BuildRun& run);
  // Compares the catalogues with the stored snapshot's, in one read-only
  // transaction: leaves the answer that nothing changed, or the patched
  // metadata, or neither when only a rebuild will do. now: the horizon
  // just read, when the stored one was quiet.
  base::Status CompareCatalogues(BuildRun& run, const base::Context& ctx, db::pg::Conn& conn,
                                 const std::optional<Horizon>& now);
  // A rebuild's reads: every row, written into a new tree as it arrives,
  // with the oids and schema comments (and, with nothing compared, the
  // fingerprint) in the rows' snapshot.
  base::Status ReadTree(BuildRun& run, const base::Context& ctx, db::Engine& engine, db::pg::Conn& conn);
  // The rebuilt tree swapped in, its dependencies and its metadata.
  base::Result<schemasnap::Result> FinishRebuild(BuildRun& run);

  // The key's snapshot brought up to date in place after the changes
  // whose owners are given (see patch.cpp), on a connection inside the
  // transaction those changes were read in: the new metadata (fingerprint
  // set, the rest of the build's facts not), or null when only a full build
  // gives the right result. The files to rewrite are left in `writes`,
  // for Finish to write with the metadata.
  base::Result<std::shared_ptr<schemasnap::Meta>> Patch(const base::Context& ctx, db::pg::Conn& conn, const std::string& key,
                                                        const std::vector<Owner>& owners,
                                                        const std::string& fingerprint,
                                                        std::vector<FileWrite>& writes, StepClock& clock);

  // Stores a build's (or a patch's) metadata with the summary of the
  // fingerprint and catalogues it was made at, and answers the build. A
  // patch's files go with the metadata, all synced at once and renamed
  // before it: the metadata names the same files either way, and until it
  // is in place it carries the fingerprint before the change.
  base::Result<schemasnap::Result> Finish(const std::string& key, std::shared_ptr<schemasnap::Meta> m,
                                          const Fingerprint& fingerprint, const std::vector<Catalogue>& base,
                                          int64_t durationMS, StepClock& clock, std::vector<FileWrite> files = {});

  const std::string root_;
  std::mutex mu_;  // guards keys_
  std::map<std::string, KeyState> keys_;
  std::unique_ptr<ConnCache> conns_;  // the connections of checks and refreshes, per key
};

// A manager for the global directory (disabled when it is empty).
std::shared_ptr<Manager> New(const std::string& globalDir);

}  // namespace quelt::schemasnap
