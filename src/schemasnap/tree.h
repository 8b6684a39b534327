// The steps of a build between the database and the disk: reading the
// catalogue rows and oids, turning rows into files and objects, and putting
// a finished tree in place of the current one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/pg/io.h"
#include "db/session/conn.h"
#include "schemasnap/deps.h"
#include "schemasnap/facts.h"
#include "schemasnap/meta.h"
#include "schemasnap/names.h"

namespace quelt::schemasnap {

// One row of the catalogue search query.
struct Row {
  std::string Type;
  std::optional<std::string> Schema;
  std::string Name;
  std::optional<std::string> Comment, Definition, TableSchema, TableName;
};

// How long a catalogue read waits for a lock (a table another session
// holds in ACCESS EXCLUSIVE mode) before it gives up.
inline constexpr int kLockWaitSeconds = 5;

// "set jit = off", "set search_path = ''" and the lock wait above as the
// session's lock_timeout; the first error ends it.
base::Status PrepareSession(const base::Context& ctx, db::pg::Conn& c);

// Watches a catalogue read's backend (pid) while the read runs: once it
// has run for kLockWatchAfter, looks every kLockWatchEvery, on a connection
// of its own, at the sessions whose locks it waits behind
// (pg_blocking_pids) and keeps the last look that found some, since the
// server no longer shows the wait once the read has given up. A read that
// ends sooner costs a thread that never connects. Stop ends the watch (a
// look in progress is cancelled) and gives that look's text; the
// destructor stops it too.
inline constexpr std::chrono::milliseconds kLockWatchAfter{1000};
inline constexpr std::chrono::milliseconds kLockWatchEvery{250};
class LockWatch {
 public:
  LockWatch(db::Engine& engine, const config::Connection& c, int pid);
  ~LockWatch();
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;
  // Watches one more backend of the same read (its helper connections).
  void Add(int pid);
  // The blockers as NameLockWait names them, the one holding a conflicting
  // lock first; empty when no look found any.
  std::string Stop();

 private:
  void Run(db::Engine& engine, const config::Connection& c);
  std::mutex mu_;  // guards stop_, pids_ and seen_
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<int> pids_;
  std::string seen_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::thread thread_;
};

// When e is a read that gave up waiting for a lock (db::kErrLockNotAvailable),
// e with what it waited for in front: the sessions whose locks it waited
// behind, as the read's LockWatch saw them (watched: Stop's text), the one
// holding the conflicting lock first, each with the table it waited for,
// its user, application and state. When the watch saw none, the tables
// other sessions of c's database hold in ACCESS EXCLUSIVE mode and can
// block a catalogue read (committed ones: a table another session has just
// created is not yet seen by the read), looked up on a connection of its
// own. Any other error comes back as it is.
base::Error NameLockWait(const base::Context& ctx, db::Engine& engine, const config::Connection& c,
                         const base::Error& e, const std::string& watched = "");
// The fingerprint in its stored form, "3:" and the query's digest.
base::Result<std::string> LoadFingerprint(const base::Context& ctx, db::pg::Conn& c);
// The server's "show server_version".
base::Result<std::string> LoadServerVersion(const base::Context& ctx, db::pg::Conn& c);
// The type filter of a build: every type but "column" (the only one that
// starts with "co"), whose rows a snapshot does not store; the server then
// never computes or sends them.
inline constexpr const char* kStoredTypesPattern = "([^c]|c[^o])%";
// The search query with the given filters (nullopt: all): schema, type and
// search patterns, then the schema and name of the relation a refresh is
// scoped to, then a type pattern the rows must not match.
base::Result<std::vector<Row>> LoadRows(const base::Context& ctx, db::pg::Conn& c, const db::Params& filters);
// LoadRows through a statement the connection keeps prepared (prepared on
// its first use), so that a connection parses the query only once. With a
// type directory (TypeDir) only the query's parts for it are prepared
// (SearchQueryFor): then only that directory's rows are sure to be all
// there.
base::Result<std::vector<Row>> LoadRowsPrepared(const base::Context& ctx, db::pg::Conn& c, const db::Params& filters,
                                                std::string_view dir = {});
// The same rows handed to on_row one at a time as they arrive, so that no
// more than one row of the reply is held at once.
base::Status StreamRows(const base::Context& ctx, db::pg::Conn& c, const db::Params& filters,
                        const std::function<void(Row&&)>& onRow);

// More work in the shared snapshot, run on the connection of part `part`
// (0 to kSharedParts - 1; 0 is `first`) once that part's rows are read.
inline constexpr size_t kSharedParts = 3;
using SharedStep = std::function<base::Status(size_t part, const base::Context& ctx, db::pg::Conn& c)>;

// The stored rows (every type but "column") read over the connection
// `first` and two more of the engine's, which share one exported snapshot:
// each reads one part of the relations (split by a hash of their table's
// oid), the parts run at once on the server and are merged into the
// query's order, handed to onRow as they arrive. `first` is left outside a
// transaction. The first error ends every part.
// onHelper, when given, hears the backend pid of each of the two more
// connections once it has its settings (the build's LockWatch watches them
// too).
base::Status StreamRowsShared(const base::Context& ctx, db::Engine& engine, const config::Connection& c,
                              db::pg::Conn& first, const std::function<void(Row&&)>& onRow,
                              const SharedStep& after = nullptr,
                              const std::function<void(int pid)>& onHelper = nullptr);

// Oids by object key (oidKey).
using OIDMap = std::map<std::string, uint32_t>;
base::Result<OIDMap> LoadOIDs(const base::Context& ctx, db::pg::Conn& c);
// The key of an object among the oids: type directory, NUL, schema, NUL and
// the name, prefixed by table "." for objects that live on a table and are
// named per table (constraints, triggers, policies and rules).
std::string OidKey(const std::string& typeDir, const std::string& schema, const std::string& name,
                   const std::string& table);
void AttachOIDs(std::vector<Object>& objects, const OIDMap& oids);

// rename(2); a test may put another in its place to make a step fail.
using RenameFn = std::function<int(const char* from, const char* to)>;
int RenameRetry(const char* from, const char* to);

// A new tree written file by file while it is being made: files go into
// root/key/staging-<pid> on a few threads (a file whose content the current
// tree already holds is a hard link to it), and Commit swaps the finished
// tree in as root/key/current through root/key/old-<ns>. Add is called by
// one thread at a time. A tree that is not committed, or whose Commit
// fails, is removed; the current tree is kept (moved back when the last
// rename failed).
class TreeWriter {
 public:
  TreeWriter(const std::string& root, const std::string& key);
  ~TreeWriter();
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // Creates the staging directory (removing a leftover one) and starts the
  // writers.
  base::Status Begin();
  // Queues one file (waits while the queue is full). When names is set, a
  // writer fills it with ScanNames of the content before the content is
  // dropped. After a failure further files are ignored.
  void Add(std::string rel, std::string content, QualifiedNames* names = nullptr);
  // Waits for every file, then swaps the tree in and removes the previous
  // one; the first failure of any step is returned.
  base::Status Commit(const RenameFn& rename = RenameRetry);
  // Commit, but the previous tree is removed on a thread of its own while
  // the caller goes on; the writer's end waits for it.
  base::Status Swap(const RenameFn& rename = RenameRetry);

 private:
  struct Item {
    std::string rel, content;
    QualifiedNames* names;
  };
  void Work();
  void Fail(base::Error e);
  void Stop();  // ends the writers and waits for them

  const std::string keyDir_, staging_, current_;
  std::set<std::string> made_;  // directories made below staging (Add's thread only)
  std::vector<std::thread> pool_;
  std::thread remover_;  // removes the previous tree after Commit
  std::mutex mu_;  // guards queue_, closed_, err_
  std::condition_variable ready_, space_;
  std::deque<Item> queue_;
  bool closed_ = false, begun_ = false, done_ = false;
  std::atomic<bool> failed_{false};
  std::optional<base::Error> err_;
};

// Rows turned into a tree: relative path -> file content, and the objects
// (kept rows in query order, then one schema object per schema). A mapper
// that hands its files to a TreeWriter keeps no content: then `names`
// holds, per object, the qualified names its file holds, filled in by the
// writer.
struct Mapped {
  std::map<std::string, std::string> files;
  std::vector<Object> objects;
  std::vector<std::unique_ptr<QualifiedNames>> names;
};
// Schema -> its COMMENT ON SCHEMA statement.
using SchemaComments = std::map<std::string, std::string>;
base::Result<SchemaComments> LoadSchemaComments(const base::Context& ctx, db::pg::Conn& c);
// A schema's file carries its comment when schema_comments has one.
Mapped MapRows(const std::vector<Row>& rows, const SchemaComments& schemaComments = {});

// mapRows one row at a time: Add each row in query order, then Finish once.
class RowMapper {
 public:
  // With a writer, every file goes to it as soon as it is made.
  explicit RowMapper(TreeWriter* writer = nullptr);
  void Add(const Row& r);
  Mapped Finish(const SchemaComments& schemaComments = {});

 private:
  void Put(const std::string& path, std::string content);

  TreeWriter* writer_;
  Mapped out_;
  Allocator names_;
  std::map<std::string, std::string> schemaDirs_;  // schema -> its directory
  std::vector<std::string> schemaOrder_;
};

// Texts as a PostgreSQL array literal of text that reads back as exactly
// those texts, whatever characters they hold.
std::string TextArray(const std::vector<std::string>& items);

// A text as a SIMILAR TO pattern that matches only itself.
std::string ExactPattern(const std::string& text);

// The content of a definition as stored: trailing CR and LF removed.
std::string FileContent(const std::optional<std::string>& definition);

// Builds root/key/staging-<pid> from files (unchanged files hard-linked
// from the current tree), then swaps it in as root/key/current through
// root/key/old-<ns>. On failure the staging tree is removed and the current
// tree is kept (moved back when the last rename failed).
base::Status WriteTree(const std::string& root, const std::string& key,
                       const std::map<std::string, std::string>& files,
                       const RenameFn& rename = RenameRetry);

// Writes the files (mode 0600) with one pass of syncs for all of them: each
// goes to a temporary beside it (AtomicTempName), every temporary's data is
// synced, then each is renamed over its file in the order given and every
// directory they are in is synced once. A crash leaves each file either as
// it was or as given; after a failure the temporaries not renamed are
// removed and the files renamed so far stay as given.
base::Status WriteFilesSynced(const std::vector<FileWrite>& files, const RenameFn& rename = RenameRetry);

// Removes a path and everything below it; a missing path is no error.
base::Status RemoveAll(const std::string& path);

}  // namespace quelt::schemasnap
