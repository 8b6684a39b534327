/*
 * Reads catalogue rows and oids from PostgreSQL, turns the rows into SQL files with matching
 * objects, and puts the finished tree on disk. Rows stream out of the search query into a mapper,
 * which picks a path for each and either keeps the content or hands it to a writer. The writer's
 * threads fill a staging directory beside the current tree, taking files from a bounded queue
 * under one mutex. Begin must come before the first file, and the swap joins the threads before it
 * renames anything. A separate routine replaces a list of single files, with syncs.
 */
#include "schemasnap/tree.h"

#include <cerrno>
#include <chrono>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "schemasnap/check.h"
#include "schemasnap/names.h"
#include "schemasnap/queries.h"

namespace quelt::schemasnap {
namespace {

constexpr Oid kTextOID = 25;
// The threads that write a tree's files, and how many files may wait for
// them: each file costs a few system calls that mostly wait on the file
// system, not the CPU.
constexpr size_t kWriteThreads = 4;
// Counts files, not bytes. Add blocks at 1024 waiting files and goes on once 512 are left.
constexpr size_t kWriteQueue = 1024;

// Keeps SQL null apart from the empty string, since PQgetvalue gives an empty text for both. The
// length comes from libpq rather than from a search for the terminator.
std::optional<std::string> Get(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

// "a/b/c.sql" gives "a/b"; a name without a slash gives an empty text, which Add takes as the
// staging directory itself.
std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A new file, never an old one truncated: an entry already at the path may
// be a hard link that the current tree shares, so it is unlinked first.
base::Status WriteNew(const std::string& path, const std::string& content) {
  // With O_EXCL the open fails on an existing entry instead of opening it, so bytes are written
  // only to an inode made here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0)
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::FailErrno("create " + path, errno);
  std::string_view data = content;
  // One write may take only part of the data: if 4096 of 10000 bytes go out, the remaining 5904
  // are offered on the next turn. An interrupted call is repeated with the same data.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may set errno itself.
      int e = errno;
      ::close(fd);
      return base::FailErrno("write " + path, e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return base::FailErrno("close " + path, errno);
  return {};
}

// True when the file at path exists and holds exactly content.
bool SameContent(const std::string& path, const std::string& content) {
  // A file that cannot be read counts as different, so the caller writes a new one rather than
  // failing.
  auto old = base::ReadFile(path);
  return old && *old == content;
}

}  // namespace

// The settings are made with plain SET, so they last for the session and not just for one
// transaction. With an empty search_path the server's definition functions print names with their
// schema, so the stored text does not depend on a role's own path.
base::Status PrepareSession(const base::Context& ctx, db::pg::Conn& c) {
  static const std::string kLockWaitSQL = fmt::format("set lock_timeout = '{}s'", kLockWaitSeconds);
  for (const char* sql : {"set jit = off", "set search_path = ''", kLockWaitSQL.c_str()}) {
    auto r = db::Exec(ctx, c, sql);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

base::Result<std::string> LoadFingerprint(const base::Context& ctx, db::pg::Conn& c) {
  auto f = LoadFingerprintAt(ctx, c);
  if (!f) return std::unexpected(f.error());
  return f->Digest;
}

base::Result<std::string> LoadServerVersion(const base::Context& ctx, db::pg::Conn& c) {
  auto r = db::Exec(ctx, c, "show server_version");
  if (!r) return std::unexpected(r.error());
  if (PQntuples(r->get()) != 1 || PQnfields(r->get()) != 1 || PQgetisnull(r->get(), 0, 0))
    return base::Fail("show server_version: no value");
  return std::string(PQgetvalue(r->get(), 0, 0));
}

namespace {

// The name under which a connection keeps the search query prepared.
constexpr const char* kSearchStatement = "quelt_snapshot_search";
// The search query's parameters, all text.
constexpr int kSearchParams = 9;
// Stating the types spares the server from inferring them, which also covers parameters sent as
// null.
constexpr Oid kSearchTypes[kSearchParams] = {kTextOID, kTextOID, kTextOID, kTextOID, kTextOID,
                                             kTextOID, kTextOID, kTextOID, kTextOID};

// Sends the search query, either by the name of a prepared statement or, when statement is null,
// as text, and passes each row to onRow. Rows may already have been handed over when an error
// comes back, so a caller must drop what it gathered on failure.
base::Status StreamRowsWith(const base::Context& ctx, db::pg::Conn& c, const db::Params& filters, const char* statement,
                            const std::function<void(Row&&)>& onRow) {
  db::Params params = filters;
  // Filters the caller left out become nullopt and are sent as null: three filters given means six
  // nulls added. The pointers in values point into params, which must stay unchanged until the
  // query is sent.
  params.resize(kSearchParams);
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const int sent =
      statement ? PQsendQueryPrepared(c, statement, kSearchParams, values.data(), nullptr, nullptr, 0)
                : PQsendQueryParams(c, kSearchQuery, kSearchParams, kSearchTypes, values.data(), nullptr, nullptr, 0);
  if (!sent) return base::Fail(db::ConnErrorText(c));
  // One row at a time: the whole reply is never held by libpq.
  PQsetSingleRowMode(c);
  return db::ReadReply(ctx, c, [&](const PGresult* res) -> base::Status {
    // In single-row mode each row arrives as a result of its own, followed by one with no rows.
    // That last one still describes the columns, so this check holds for an empty reply too.
    if (PQnfields(res) != 7) return base::Failf("search query: {} columns, want 7", PQnfields(res));
    for (int i = 0, n = PQntuples(res); i < n; ++i) {
      Row w;
      w.Type = Get(res, i, 0).value_or("");
      w.Schema = Get(res, i, 1);
      w.Name = Get(res, i, 2).value_or("");
      w.Comment = Get(res, i, 3);
      w.Definition = Get(res, i, 4);
      w.TableSchema = Get(res, i, 5);
      w.TableName = Get(res, i, 6);
      onRow(std::move(w));
    }
    return {};
  });
}

// Prepares the statement on a connection that does not hold it yet. The
// question is asked of pg_prepared_statements rather than by describing
// the statement, whose failure would abort a transaction in progress.
base::Status EnsurePrepared(const base::Context& ctx, db::pg::Conn& c, const std::string& name, const std::string& sql) {
  // Only the name is compared, not the text, so two different queries must never share a name on
  // one connection.
  auto have = db::Exec(ctx, c, "select 1 from pg_prepared_statements where name = $1", db::Params{name});
  if (!have) return std::unexpected(have.error());
  if (PQntuples(have->get()) > 0) return {};
  if (!PQsendPrepare(c, name.c_str(), sql.c_str(), kSearchParams, kSearchTypes))
    return base::Fail(db::ConnErrorText(c));
  return db::ReadReply(ctx, c, [](const PGresult*) -> base::Status { return {}; });
}

}  // namespace

base::Status StreamRows(const base::Context& ctx, db::pg::Conn& c, const db::Params& filters,
                        const std::function<void(Row&&)>& onRow) {
  return StreamRowsWith(ctx, c, filters, nullptr, onRow);
}

// Gathers the whole reply in memory; on an error the rows received so far are dropped.
base::Result<std::vector<Row>> LoadRows(const base::Context& ctx, db::pg::Conn& c, const db::Params& filters) {
  std::vector<Row> rows;
  auto st = StreamRows(ctx, c, filters, [&](Row&& w) { rows.push_back(std::move(w)); });
  if (!st) return std::unexpected(st.error());
  return rows;
}

base::Result<std::vector<Row>> LoadRowsPrepared(const base::Context& ctx, db::pg::Conn& c, const db::Params& filters,
                                                std::string_view dir) {
  const std::string& sql = SearchQueryFor(dir);
  // Each narrowed text under its own name; the whole query under the plain one.
  std::string name = kSearchStatement;
  // The addresses are compared, not the texts: a directory for which SearchQueryFor returns the
  // same string object as for "" shares the plain statement. Any other gets the directory as a
  // suffix, so directory "x" would be prepared as "quelt_snapshot_search_x".
  if (&sql != &SearchQueryFor("")) name += "_" + std::string(dir);
  if (auto s = EnsurePrepared(ctx, c, name, sql); !s) return std::unexpected(s.error());
  std::vector<Row> rows;
  auto st = StreamRowsWith(ctx, c, filters, name.c_str(), [&](Row&& w) { rows.push_back(std::move(w)); });
  if (!st) return std::unexpected(st.error());
  return rows;
}

// LoadOIDs and AttachOIDs both build their keys here, and must, or lookups would miss. PostgreSQL
// names cannot hold a NUL, so the separators keep directory, schema and name from running
// together. For a kind named per table, name "n" on table "t" ends the key with "t.n"; without the
// table, equal names on two tables would collide.
std::string OidKey(const std::string& typeDir, const std::string& schema, const std::string& name,
                   const std::string& table) {
  std::string k = typeDir;
  k += '\0';
  k += schema;
  k += '\0';
  if (NamedPerTable(RowOfDir(typeDir).kind) && !table.empty()) k += table + ".";
  k += name;
  return k;
}

base::Result<OIDMap> LoadOIDs(const base::Context& ctx, db::pg::Conn& c) {
  auto r = db::Exec(ctx, c, kOIDQuery);
  if (!r) return std::unexpected(r.error());
  const PGresult* res = r->get();
  if (PQnfields(res) != 5) return base::Failf("oid query: {} columns, want 5", PQnfields(res));
  OIDMap out;
  for (int i = 0, n = PQntuples(res); i < n; ++i) {
    auto name = Get(res, i, 3);
    // A row without a name cannot be matched to an object and is skipped.
    if (!name) continue;
    auto oidText = Get(res, i, 0).value_or("");
    uint32_t oid = 0;
    auto [p, ec] = std::from_chars(oidText.data(), oidText.data() + oidText.size(), oid);
    // The whole text has to be a number that fits 32 bits: an empty text, "12x" and "4294967296"
    // each end the load with an error.
    if (ec != std::errc() || p != oidText.data() + oidText.size())
      return base::Fail("oid query: scan oid " + base::Quote(oidText));
    out[OidKey(Get(res, i, 1).value_or(""), Get(res, i, 2).value_or(""), *name,
               Get(res, i, 4).value_or(""))] = oid;
  }
  return out;
}

// Matches by key only; an object without an entry keeps the OID it had. Schema objects and types
// without a stored directory are passed over.
void AttachOIDs(std::vector<Object>& objects, const OIDMap& oids) {
  for (auto& o : objects) {
    if (o.Type == kSchemaType) continue;
    auto [dir, stored] = TypeDir(o.Type);
    if (!stored) continue;
    auto it = oids.find(OidKey(dir, o.Schema, o.Name, o.Table));
    if (it != oids.end()) o.OID = it->second;
  }
}

// Every item is quoted, so commas, braces, an empty text and the word NULL stay plain text. The
// one item a"b,c becomes {"a\"b,c"}, and an empty list becomes {}.
std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char ch : items[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

// Puts a backslash, the default escape of SIMILAR TO, before each of its special characters: "a_b"
// becomes "a\_b", so the underscore no longer matches any character. A dot is not special there
// and stays as it is.
std::string ExactPattern(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': case '%': case '_': case '|': case '*': case '+': case '?':
      case '{': case '}': case '(': case ')': case '[': case ']':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

// A null definition gives an empty content, so its object still gets a file. Only the end is
// trimmed: "a\r\nb;\r\n\n" becomes "a\r\nb;".
std::string FileContent(const std::optional<std::string>& definition) {
  std::string s = definition.value_or("");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

base::Result<SchemaComments> LoadSchemaComments(const base::Context& ctx, db::pg::Conn& c) {
  auto r = db::Exec(ctx, c, kSchemaCommentQuery);
  if (!r) return std::unexpected(r.error());
  const PGresult* res = r->get();
  if (PQnfields(res) != 2) return base::Failf("schema comment query: {} columns, want 2", PQnfields(res));
  SchemaComments out;
  for (int i = 0, n = PQntuples(res); i < n; ++i) {
    auto schema = Get(res, i, 0);
    auto stmt = Get(res, i, 1);
    // A row with either value null adds nothing, and Finish then writes that schema's file without
    // a comment.
    if (schema && stmt) out[*schema] = *stmt;
  }
  return out;
}

RowMapper::RowMapper(TreeWriter* writer) : writer_(writer) {
  // The extension files live in "extensions" at the top of the tree, beside
  // the schema directories: a schema of that name gets another directory.
  const std::string extensions(DirOf(ObjectKind::Extension));
  names_.Allocate("", extensions, extensions);
}

// Drops rows whose type has no directory and, apart from extensions, rows without a schema. Row
// order matters: names are allocated as rows arrive, and schemas keep the order in which they
// first appear.
void RowMapper::Add(const Row& r) {
  const ObjectKind kind = KindOf(r.Type);
  const std::string tdir(DirOf(kind));
  if (tdir.empty()) return;
  std::string content = FileContent(r.Definition);
  // Extensions belong to no schema directory, so this branch comes before the schema check, which
  // could otherwise drop them.
  if (kind == ObjectKind::Extension) {
    std::string file = names_.Allocate(tdir, SanitizeName(r.Name), r.Name);
    Object o;
    o.Type = r.Type;
    o.Name = r.Name;
    o.Path = tdir + "/" + file + ".sql";
    Put(o.Path, std::move(content));
    out_.objects.push_back(std::move(o));
    return;
  }
  std::string schema = UnquoteIdent(r.Schema.value_or(""));
  if (schema.empty()) return;
  // The directory is allocated once, at the schema's first kept row, and reused after that; a
  // second Allocate for the same schema could give a different name.
  auto sd = schemaDirs_.find(schema);
  if (sd == schemaDirs_.end()) {
    sd = schemaDirs_.emplace(schema, names_.Allocate("", SanitizeName(schema), schema)).first;
    schemaOrder_.push_back(schema);
  }
  std::string table = r.TableName.value_or("");
  std::string base = r.Name;
  // For a kind filed per table, "audit" on table "orders" asks for the file name of
  // "orders.audit". The object itself keeps the bare name and carries the table separately.
  if (FiledPerTable(kind) && !table.empty())
    base = table + "." + r.Name;
  std::string dirKey = sd->second + "/" + tdir;
  Object o;
  o.Type = r.Type;
  o.Schema = schema;
  o.Name = r.Name;
  o.Table = table;
  // File names are allocated within their own directory, so the same name under another schema or
  // type does not compete with this one.
  o.Path = dirKey + "/" + names_.Allocate(dirKey, SanitizeName(base), base) + ".sql";
  Put(o.Path, std::move(content));
  out_.objects.push_back(std::move(o));
}

// Only schemas that had a kept row get a file; a comment on any other schema is ignored. The
// result is moved out, so the mapper is spent afterwards.
Mapped RowMapper::Finish(const SchemaComments& schemaComments) {
  for (const auto& schema : schemaOrder_) {
    Object o;
    o.Type = kSchemaType;
    o.Schema = schema;
    o.Name = schema;
    o.Path = schemaDirs_[schema] + "/schema.sql";
    std::string content = "CREATE SCHEMA " + QuoteIdent(schema) + ";";
    if (auto c = schemaComments.find(schema); c != schemaComments.end()) content += "\n\n" + c->second;
    Put(o.Path, std::move(content));
    out_.objects.push_back(std::move(o));
  }
  return std::move(out_);
}

// Each caller puts one file and then appends one object, so with a writer names[i] belongs to
// objects[i]; keep the two steps paired.
void RowMapper::Put(const std::string& path, std::string content) {
  if (!writer_) {
    out_.files[path] = std::move(content);
    return;
  }
  // Held by pointer because the writer's threads fill these objects while the vector may still
  // grow and move its elements. They may be read only after the writer's Swap or Commit has joined
  // those threads, and stay empty for files skipped after a failure.
  out_.names.push_back(std::make_unique<QualifiedNames>());
  writer_->Add(path, std::move(content), out_.names.back().get());
}

Mapped MapRows(const std::vector<Row>& rows, const SchemaComments& schemaComments) {
  RowMapper m;
  for (const auto& r : rows) m.Add(r);
  return m.Finish(schemaComments);
}

int RenameRetry(const char* from, const char* to) { return ::rename(from, to); }

base::Status WriteFilesSynced(const std::vector<FileWrite>& files, const RenameFn& rename) {
  struct Temp {
    std::string path;
    int fd = -1;
  };
  std::vector<Temp> temps;
  temps.reserve(files.size());
  // Closes every descriptor still open but unlinks only the temporaries from index `from` on, as
  // earlier ones have already been renamed into place.
  auto cleanUp = [&](size_t from) {
    for (size_t i = 0; i < temps.size(); ++i) {
      if (temps[i].fd >= 0) ::close(temps[i].fd), temps[i].fd = -1;
      if (i >= from) ::unlink(temps[i].path.c_str());
    }
  };
  for (const auto& f : files) {
    Temp t{base::AtomicTempName(f.path)};
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t.fd < 0) {
      int e = errno;
      cleanUp(0);
      return base::FailErrno("create " + t.path, e);
    }
    temps.push_back(t);
    // The mode given to open is cut by the umask, so it is set again exactly.
    auto st = ::fchmod(t.fd, 0600) == 0 ? base::WriteAll(t.fd, f.content) : base::FailErrno("chmod " + t.path, errno);
    if (!st) {
      cleanUp(0);
      return base::Wrap(t.path, st.error());
    }
  }
  // Every file's writeback starts before the first wait, so the waits
  // overlap: one round of I/O, not one per file.
  for (const auto& t : temps) (void)::sync_file_range(t.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // All data is synced before the first rename; otherwise a crash could leave a new name pointing
  // at incomplete content.
  for (auto& t : temps) {
    if (::fdatasync(t.fd) != 0 || ::close(t.fd) != 0) {
      int e = errno;
      t.fd = -1;
      cleanUp(0);
      return base::FailErrno("sync " + t.path, e);
    }
    t.fd = -1;
  }
  std::set<std::string> dirs;
  for (size_t i = 0; i < files.size(); ++i) {
    if (rename(temps[i].path.c_str(), files[i].path.c_str()) != 0) {
      int e = errno;
      // If the third of five renames fails, i is 2: temporaries 2, 3 and 4 are removed, while
      // files 0 and 1 keep their new content.
      cleanUp(i);
      return base::FailErrno("rename " + temps[i].path, e);
    }
    auto slash = files[i].path.rfind('/');
    dirs.insert(slash == std::string::npos ? "." : files[i].path.substr(0, slash));
  }
  // A rename is an entry in its directory, so the directory needs a sync of its own; the set makes
  // that one sync for many files.
  for (const auto& d : dirs) {
    int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

base::Status RemoveAll(const std::string& path) {
  // The error_code overload reports a failure as a value instead of throwing, which the destructor
  // and the remover thread depend on.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Failf("remove {}: {}", path, ec.message());
  return {};
}

// Staging and current share a parent directory, since both rename and hard links need them on one
// file system.
TreeWriter::TreeWriter(const std::string& root, const std::string& key)
    : keyDir_(root + "/" + key),
      staging_(keyDir_ + "/staging-" + std::to_string(::getpid())),
      current_(keyDir_ + "/current") {}

TreeWriter::~TreeWriter() {
  // The threads must end first: they use the mutex, the queue and the staging path, and could
  // still create files during the removal.
  Stop();
  if (begun_ && !done_) (void)RemoveAll(staging_);
  if (remover_.joinable()) remover_.join();
}

base::Status TreeWriter::Begin() {
  (void)RemoveAll(staging_);
  if (auto st = base::MakeDirs(staging_, 0700); !st) return st;
  // Set only once the directory exists. After a failed Begin, Add does nothing and Swap answers
  // "not begun".
  begun_ = true;
  for (size_t t = 0; t < kWriteThreads; ++t) pool_.emplace_back([this] { Work(); });
  return {};
}

// Takes mu_, so it must be called without it. The first error is kept; the queue is emptied, and a
// producer waiting for space is woken so that it can see the failure.
void TreeWriter::Fail(base::Error e) {
  std::lock_guard lk(mu_);
  if (!err_) err_ = std::move(e);
  failed_ = true;
  queue_.clear();
  space_.notify_all();
}

void TreeWriter::Add(std::string rel, std::string content, QualifiedNames* names) {
  // This unlocked look only saves work; the test under the lock below is the one that decides.
  if (!begun_ || failed_.load(std::memory_order_relaxed)) return;
  if (!SafeRelPath(rel)) return Fail(base::Error("snapshot path " + base::Quote(rel) + " leaves the tree"));
  std::string parent = ParentOf(rel);
  // The directory is made before the file is queued, so a writer finds it in place. Remembering it
  // saves a system call for each further file there.
  if (!parent.empty() && !made_.contains(parent)) {
    if (auto st = base::MakeDirs(staging_ + "/" + parent, 0700); !st) return Fail(st.error());
    made_.insert(std::move(parent));
  }
  std::unique_lock lk(mu_);
  // A full queue takes files again once it is half empty (one file per
  // wake-up would cost two thread switches a file).
  if (queue_.size() >= kWriteQueue)
    space_.wait(lk, [&] { return queue_.size() <= kWriteQueue / 2 || failed_; });
  if (failed_) return;
  queue_.push_back(Item{std::move(rel), std::move(content), names});
  ready_.notify_one();
}

void TreeWriter::Work() {
  std::unique_lock lk(mu_);
  while (true) {
    // Closing does not discard work: a writer leaves only when the queue is empty as well, so
    // files queued before Stop are still written.
    ready_.wait(lk, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return;
    Item it = std::move(queue_.front());
    queue_.pop_front();
    // Files are taken one at a time under the lock, so a full queue passes exactly 512 on its way
    // down and the waiting producer is not missed. One wake-up is enough because Add has one
    // caller at a time.
    if (queue_.size() == kWriteQueue / 2) space_.notify_one();
    // Scanning and disk work run without the lock, so writers work side by side; Fail below also
    // needs it released.
    lk.unlock();
    if (it.names) *it.names = ScanNames(it.content);
    const std::string dst = staging_ + "/" + it.rel;
    const std::string src = current_ + "/" + it.rel;
    bool linked = false;
    // An unchanged file becomes a second name for the current tree's inode, which outlives the
    // removal of the old tree. If the link cannot be made, the content is written as a new file.
    if (SameContent(src, it.content)) {
      int rc;
      do rc = ::link(src.c_str(), dst.c_str());
      while (rc != 0 && errno == EINTR);
      linked = rc == 0;
    }
    if (!linked) {
      if (auto st = WriteNew(dst, it.content); !st) Fail(st.error());
    }
    lk.lock();
  }
}

// Can be called again: the pool is empty by then, so the destructor's call after a Swap joins
// nothing. Files added after it would find no thread to write them.
void TreeWriter::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, or a writer that had just tested the condition could go to sleep after
    // the notification and never wake.
    closed_ = true;
  }
  ready_.notify_all();
  for (auto& t : pool_) t.join();
  pool_.clear();
}

base::Status TreeWriter::Commit(const RenameFn& rename) {
  auto st = Swap(rename);
  if (remover_.joinable()) remover_.join();
  return st;
}

base::Status TreeWriter::Swap(const RenameFn& rename) {
  // Once the threads are joined nothing else touches err_, so it is read below without the lock.
  Stop();
  auto fail = [&](base::Error e) -> base::Status {
    (void)RemoveAll(staging_);
    // Tells the destructor that staging has been dealt with.
    done_ = true;
    return std::unexpected(std::move(e));
  };
  if (!begun_) return base::Fail("snapshot tree: not begun");
  if (err_) return fail(*err_);
  struct stat sb;
  const bool hadCurrent = ::lstat(current_.c_str(), &sb) == 0;
  std::string old;
  // A rename cannot replace a directory that has entries, so the current tree is first moved aside
  // under a name made from the time in nanoseconds.
  if (hadCurrent) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    old = keyDir_ + "/old-" + std::to_string(ns);
    if (rename(current_.c_str(), old.c_str()) != 0) {
      int e = errno;
      return fail(base::FailErrno("rename " + current_, e).error());
    }
  }
  if (rename(staging_.c_str(), current_.c_str()) != 0) {
    int e = errno;
    // The way back uses the system call itself, so a substituted rename that fails does not also
    // stop the restore.
    if (hadCurrent) (void)::rename(old.c_str(), current_.c_str());
    return fail(base::FailErrno("rename " + staging_, e).error());
  }
  done_ = true;
  if (hadCurrent) {
    try {
      // The thread gets its own copy of the path and nothing else of the writer; the destructor or
      // Commit joins it.
      remover_ = std::thread([old] { (void)RemoveAll(old); });
    } catch (const std::system_error&) {
      (void)RemoveAll(old);  // no thread to spare: at once
    }
  }
  return {};
}

base::Status WriteTree(const std::string& root, const std::string& key,
                       const std::map<std::string, std::string>& files, const RenameFn& rename) {
  TreeWriter w(root, key);
  if (auto st = w.Begin(); !st) return st;
  // Add returns no status; a failure here shows up in Commit's result.
  for (const auto& [rel, content] : files) w.Add(rel, content);
  return w.Commit(rename);
}

}  // namespace quelt::schemasnap
