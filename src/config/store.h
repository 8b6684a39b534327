// The configuration store: the files of the global directory. Connections
// (with their secrets) live in the encrypted vault vault.json; names in
// connmeta.json, statistics in connstats.json, and history, recent and
// per-workspace directories, the settings record and the MCP session files
// beside them.
//
// Every method takes the store's mutex (the MCP session methods aside),
// reads its file and writes it back whole, so a `quelt mcp` process and a
// server sharing the directory see each other's changes at once. The one
// cache is the list of saved connections, kept with the stamps (inode, size,
// times) of vault.json and connmeta.json and read again as soon as either
// file changes. Lock order: store, then vault, then keyring. The recent
// directories and the connection remembered per workspace never touch the
// vault: they have a lock of their own (dirsMu_), so that reading them never
// waits behind a vault read that waits for the desktop keyring.
//
// History entries and connect statistics are the exception: they are queued
// and written by one background writer that batches them (at most a few
// writes a second), merging the queue into the file's current content. Reads
// of this process see the queue at once; Flush (and the destructor) write it
// out, so nothing acknowledged is lost on a clean exit, and a kill loses at
// most the last moments' entries. Lock order: store, then the queue.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/connection.h"
#include "config/records.h"
#include "secrets/keyring.h"
#include "secrets/vault.h"

namespace quelt::config {

// Returned by Get and Delete for an unknown id; compare with Is().
inline const base::Sentinel kErrConnectionNotFound{"connection not found"};
// Returned by Save with SameIdentity::Refuse when another saved connection
// has the record's identity; its text ends with that connection's name.
inline const base::Sentinel kErrConnectionExists{
    "a saved connection to the same server, database and user already exists"};

// What Save does with another saved connection (one the record's id does not
// name) that has the identity of the record's parameters: replace it (the
// cloud pull, which matches by identity), or refuse the save.
enum class SameIdentity { Replace, Refuse };

class Store;

// Creates the global directory (0700), runs the first-run migration of the
// legacy plain-text files into the vault and tidies automatic names. With a
// keyring that has not chosen yet where its key lives, what needs no
// answer before serving (an empty first vault, the names) is done in the
// background instead.
base::Result<std::unique_ptr<Store>> NewStore(const std::string& globalDir,
                                              std::shared_ptr<secrets::Keyring> keyring);

// A new random version-4 UUID in the 8-4-4-4-12 form.
std::string NewUid();

// Stored secrets a save removes instead of keeping when the incoming record
// leaves them empty (an empty secret otherwise means "unchanged").
struct SecretClears {
  bool Password = false;
  bool SSHPassword = false;
  bool SSHKeyPassphrase = false;
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Waits for the start-up work, stops the background writer and writes
  // what is still queued.
  ~Store();

  const std::string& Dir() const { return dir_; }
  const std::string& VaultPath() const { return vault_.Path(); }
  std::string KeySource() const { return kr_->Source(); }
  // KeySource without waiting for the keyring: empty while it is not known.
  std::string KnownKeySource() const { return kr_->KnownSource().value_or(""); }
  // The global settings.json, shared with the application settings.
  std::string GlobalSettingsPath() const { return dir_ + "/settings.json"; }

  // Saved connections with secrets, names and descriptions, sorted by name.
  base::Result<std::vector<Connection>> Connections();
  // The same list with each connection's ParamsHash alongside (hashes[i] is
  // list[i]'s), shared and never changed: for callers that only read it.
  struct SavedList {
    std::vector<Connection> list;
    std::vector<std::string> hashes;
  };
  base::Result<std::shared_ptr<const SavedList>> ConnectionList();
  // The saved connection with that id, or kErrConnectionNotFound.
  base::Result<Connection> Get(const std::string& id);
  // Saves under the identity of the record's parameters; returns the record
  // as saved (new id, uid, stored secrets kept where the incoming are empty,
  // except those the clears name, which are dropped). With
  // SameIdentity::Refuse a save that would replace a different saved
  // connection fails with kErrConnectionExists and writes nothing.
  base::Result<Connection> Save(Connection c, SecretClears clear = {},
                                SameIdentity same = SameIdentity::Replace);
  // kErrConnectionNotFound when no saved connection has the id.
  base::Status Delete(const std::string& id);

  base::Result<std::map<std::string, ConnMeta>> ConnMetaAll();
  // Trimmed, at most 500 bytes each; both empty removes the entry.
  base::Status SetMeta(const std::string& identity, const std::string& name,
                       const std::string& description);

  base::Result<std::map<std::string, ConnStats>> ConnStatsAll();
  // Both ignore an empty identity. Queued for the background writer.
  base::Status RecordConnect(const std::string& identity, const std::string& serverVersion);
  base::Status RecordConnectFailure(const std::string& identity, const std::string& errorText);

  // Newest first; with an id only that connection's entries.
  base::Result<std::vector<HistoryEntry>> History(const std::string& connectionId = "");
  // Keeps the newest 300. Queued for the background writer.
  base::Status AppendHistory(HistoryEntry e);
  // Drops the queued entries too.
  base::Status ClearHistory();
  // Writes the queued history entries and statistics now; the first write
  // failure is returned and its records stay queued.
  base::Status Flush();

  base::Result<std::vector<RecentDir>> RecentDirs();
  // Cleans the path lexically and moves it to the front with the current
  // time; keeps 100. An empty path is ignored.
  base::Status RememberRecentDir(const std::string& dir);
  // The connection id remembered for the directory, or empty text.
  base::Result<std::string> DirConnection(const std::string& dir);
  // An empty id forgets the directory; an empty directory is ignored.
  base::Status RememberDirConnection(const std::string& dir, const std::string& connectionId);

  // The record from the global settings.json, with the API key from the vault.
  base::Result<config::Settings> Settings();
  // The same record without the API key: reads no vault, so it needs no key.
  base::Result<config::Settings> SettingsWithoutKey();
  // The API key to the vault first; then mcpHttpEnabled and aiModel into the
  // global settings.json, keeping every other key.
  base::Status SaveSettings(const config::Settings& s);

  // MCP heartbeat files mcp-sessions/<pid>.json; these take no store lock.
  base::Status WriteMCPSession(int64_t pid, bool readOnly, const std::string& startedAt);
  // A missing file is an error; the file is not made again.
  base::Status TouchMCPSession(int64_t pid);
  void RemoveMCPSession(int64_t pid);
  // Live sessions in file-name order; files untouched for more than 75 s are
  // deleted.
  base::Result<std::vector<MCPSession>> ActiveMCPSessions();

 private:
  friend base::Result<std::unique_ptr<Store>> NewStore(const std::string&,
                                                       std::shared_ptr<secrets::Keyring>);
  Store(std::string dir, std::shared_ptr<secrets::Keyring> kr);

  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string MCPSessionPath(int64_t pid) const;

  // The vault's document as an object, so that keys this version does not
  // know survive a rewrite. A missing vault gives an empty object.
  base::Result<boost::json::object> LoadVault();

  // The private helpers expect mu_ held.
  base::Result<std::vector<Connection>> ReadConnections();
  base::Result<std::shared_ptr<const SavedList>> ReadSavedList();
  // The decoded list and the stamps of the files it came from (see
  // storefiles::StampOf); valid while both files still carry those stamps.
  struct ConnCache;
  std::shared_ptr<ConnCache> connCache_;
  base::Status WriteConnections(std::vector<Connection> list);
  // Writes the vault with list and, when metaChanged (or when list brings
  // names the map lacks), the names map meta; on failure neither file
  // changes.
  base::Status WriteConnections(std::vector<Connection> list, std::map<std::string, ConnMeta> meta,
                                bool metaChanged);
  base::Result<std::map<std::string, ConnMeta>> ReadMeta();
  base::Status WriteMeta(const std::map<std::string, ConnMeta>& meta);
  base::Status SetMetaLocked(const std::string& identity, const std::string& name,
                             const std::string& description);
  // Sets (or, when both are blank, removes) identity's entry in meta as
  // SetMeta does, without writing.
  static base::Status ApplyMeta(std::map<std::string, ConnMeta>& meta, const std::string& identity,
                                const std::string& name, const std::string& description);
  base::Result<std::map<std::string, ConnStats>> ReadStats();
  base::Status RecordStats(const std::string& identity, bool ok, const std::string& text);
  base::Result<config::Settings> ReadSettingsRecord();
  // Sets or removes the two record keys (and drops a legacy API key) in the
  // global settings.json, keeping every other key; s may be null to drop the
  // legacy key only. before runs after the file was read, under its lock; its
  // failure leaves the file as it was.
  base::Status WriteSettingsKeys(const config::Settings* s,
                                 const std::function<base::Status()>& before = {});
  base::Status Migrate();
  // Takes mu_ itself, after loading the vault.
  void CleanAutoNames();
  // No legacy connections.json and no legacy API key: the first vault holds
  // nothing, so nothing is lost when making it waits.
  bool NothingToMigrate();
  // The start-up work that needs the key, on first_: the first vault (when
  // there is none yet) or the tidying of names.
  void FirstRunInBackground();

  // What the background writer has still to apply to connstats.json.
  struct StatsDelta {
    int64_t connects = 0, fails = 0;
    base::Time lastConnected, lastFailed;
    std::string serverVersion, lastError;
  };
  static void ApplyStats(std::map<std::string, ConnStats>& stats,
                         const std::map<std::string, StatsDelta>& deltas);
  // history.json keeps the newest this many entries; the queue never holds
  // more, as older queued ones could reach neither the file nor a reader.
  static constexpr size_t kHistoryLimit = 300;
  static void PrependHistory(std::vector<HistoryEntry>& list, const std::list<HistoryEntry>& queued);
  // Takes mu_, then the queue; writes both files as needed.
  base::Status WriteQueued();
  void WakeWriter();  // expects queueMu_ held
  void WriterLoop();

  std::mutex mu_;
  std::mutex dirsMu_;   // guards recentdirs.json and dirconnections.json
  std::mutex queueMu_;  // guards the queues and the writer's state below
  std::condition_variable queueCv_;
  // Oldest first, at most kHistoryLimit. A list, so that an append links a
  // node made before the lock and unlinks the one it pushes out, to be freed
  // after it: the lock is held for no allocation.
  std::list<HistoryEntry> queuedHistory_;
  std::map<std::string, StatsDelta> queuedStats_;
  bool writerStop_ = false;
  std::thread writer_;
  std::thread first_;  // FirstRunInBackground; joined by the destructor
  std::string dir_;
  secrets::Vault vault_;
  std::shared_ptr<secrets::Keyring> kr_;
};

}  // namespace quelt::config
