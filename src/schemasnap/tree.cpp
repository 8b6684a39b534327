#include "schemasnap/tree.h"

#include <cerrno>
#include <chrono>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <set>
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
// The threads that write a tree's files.
constexpr size_t kWriteThreads = 4;

std::optional<std::string> Get(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool NamedPerTable(const std::string& dir) {
  return dir == "constraints" || dir == "triggers" || dir == "policies" || dir == "rules";
}

base::Status WriteNew(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::FailErrno("create " + path, errno);
  std::string_view data = content;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::FailErrno("write " + path, e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return base::FailErrno("close " + path, errno);
  return {};
}

// True when the file at path exists and holds exactly content.
bool SameContent(const std::string& path, const std::string& content) {
  auto old = base::ReadFile(path);
  return old && *old == content;
}

}  // namespace

base::Status PrepareSession(const base::Context& ctx, PGconn* c) {
  for (const char* sql : {"set jit = off", "set search_path = ''"}) {
    auto r = db::Exec(ctx, c, sql);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

base::Result<std::string> LoadFingerprint(const base::Context& ctx, PGconn* c) {
  auto f = LoadFingerprintAt(ctx, c);
  if (!f) return std::unexpected(f.error());
  return f->Digest;
}

base::Result<std::string> LoadServerVersion(const base::Context& ctx, PGconn* c) {
  auto r = db::Exec(ctx, c, "show server_version");
  if (!r) return std::unexpected(r.error());
  if (PQntuples(r->get()) != 1 || PQnfields(r->get()) != 1 || PQgetisnull(r->get(), 0, 0))
    return base::Fail("show server_version: no value");
  return std::string(PQgetvalue(r->get(), 0, 0));
}

base::Status StreamRows(const base::Context& ctx, PGconn* c, const db::Params& filters,
                        const std::function<void(Row&&)>& onRow) {
  db::Params params = filters;
  params.resize(6);
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const Oid types[6] = {kTextOID, kTextOID, kTextOID, kTextOID, kTextOID, kTextOID};
  if (!PQsendQueryParams(c, kSearchQuery, 6, types, values.data(), nullptr, nullptr, 0))
    return base::Fail(db::ConnErrorText(c));
  // One row at a time: the whole reply is never held by libpq.
  PQsetSingleRowMode(c);
  return db::ReadReply(ctx, c, [&](const PGresult* res) -> base::Status {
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

base::Result<std::vector<Row>> LoadRows(const base::Context& ctx, PGconn* c, const db::Params& filters) {
  std::vector<Row> rows;
  auto st = StreamRows(ctx, c, filters, [&](Row&& w) { rows.push_back(std::move(w)); });
  if (!st) return std::unexpected(st.error());
  return rows;
}

std::string OidKey(const std::string& typeDir, const std::string& schema, const std::string& name,
                   const std::string& table) {
  std::string k = typeDir;
  k += '\0';
  k += schema;
  k += '\0';
  if (NamedPerTable(typeDir) && !table.empty()) k += table + ".";
  k += name;
  return k;
}

base::Result<OIDMap> LoadOIDs(const base::Context& ctx, PGconn* c) {
  auto r = db::Exec(ctx, c, kOIDQuery);
  if (!r) return std::unexpected(r.error());
  const PGresult* res = r->get();
  if (PQnfields(res) != 5) return base::Failf("oid query: {} columns, want 5", PQnfields(res));
  OIDMap out;
  for (int i = 0, n = PQntuples(res); i < n; ++i) {
    auto name = Get(res, i, 3);
    if (!name) continue;
    auto oidText = Get(res, i, 0).value_or("");
    uint32_t oid = 0;
    auto [p, ec] = std::from_chars(oidText.data(), oidText.data() + oidText.size(), oid);
    if (ec != std::errc() || p != oidText.data() + oidText.size())
      return base::Fail("oid query: scan oid " + base::Quote(oidText));
    out[OidKey(Get(res, i, 1).value_or(""), Get(res, i, 2).value_or(""), *name,
               Get(res, i, 4).value_or(""))] = oid;
  }
  return out;
}

void AttachOIDs(std::vector<Object>& objects, const OIDMap& oids) {
  for (auto& o : objects) {
    if (o.Type == "schema") continue;
    auto [dir, stored] = TypeDir(o.Type);
    if (!stored) continue;
    auto it = oids.find(OidKey(dir, o.Schema, o.Name, o.Table));
    if (it != oids.end()) o.OID = it->second;
  }
}

std::string FileContent(const std::optional<std::string>& definition) {
  std::string s = definition.value_or("");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

base::Result<SchemaComments> LoadSchemaComments(const base::Context& ctx, PGconn* c) {
  auto r = db::Exec(ctx, c, kSchemaCommentQuery);
  if (!r) return std::unexpected(r.error());
  const PGresult* res = r->get();
  if (PQnfields(res) != 2) return base::Failf("schema comment query: {} columns, want 2", PQnfields(res));
  SchemaComments out;
  for (int i = 0, n = PQntuples(res); i < n; ++i) {
    auto schema = Get(res, i, 0);
    auto stmt = Get(res, i, 1);
    if (schema && stmt) out[*schema] = *stmt;
  }
  return out;
}

RowMapper::RowMapper() {
  // The extension files live in "extensions" at the top of the tree, beside
  // the schema directories: a schema of that name gets another directory.
  names_.Allocate("", "extensions", "extensions");
}

void RowMapper::Add(const Row& r) {
  auto [tdir, stored] = TypeDir(r.Type);
  if (!stored) return;
  std::string content = FileContent(r.Definition);
  if (tdir == "extensions") {
    std::string file = names_.Allocate("extensions", SanitizeName(r.Name), r.Name);
    Object o;
    o.Type = r.Type;
    o.Name = r.Name;
    o.Path = "extensions/" + file + ".sql";
    out_.files[o.Path] = std::move(content);
    out_.objects.push_back(std::move(o));
    return;
  }
  std::string schema = UnquoteIdent(r.Schema.value_or(""));
  if (schema.empty()) return;
  auto sd = schemaDirs_.find(schema);
  if (sd == schemaDirs_.end()) {
    sd = schemaDirs_.emplace(schema, names_.Allocate("", SanitizeName(schema), schema)).first;
    schemaOrder_.push_back(schema);
  }
  std::string table = r.TableName.value_or("");
  std::string base = r.Name;
  if ((tdir == "constraints" || tdir == "triggers" || tdir == "policies") && !table.empty())
    base = table + "." + r.Name;
  std::string dirKey = sd->second + "/" + tdir;
  Object o;
  o.Type = r.Type;
  o.Schema = schema;
  o.Name = r.Name;
  o.Table = table;
  o.Path = dirKey + "/" + names_.Allocate(dirKey, SanitizeName(base), base) + ".sql";
  out_.files[o.Path] = std::move(content);
  out_.objects.push_back(std::move(o));
}

Mapped RowMapper::Finish(const SchemaComments& schemaComments) {
  for (const auto& schema : schemaOrder_) {
    Object o;
    o.Type = "schema";
    o.Schema = schema;
    o.Name = schema;
    o.Path = schemaDirs_[schema] + "/schema.sql";
    std::string content = "CREATE SCHEMA " + QuoteIdent(schema) + ";";
    if (auto c = schemaComments.find(schema); c != schemaComments.end()) content += "\n\n" + c->second;
    out_.files[o.Path] = std::move(content);
    out_.objects.push_back(std::move(o));
  }
  return std::move(out_);
}

Mapped MapRows(const std::vector<Row>& rows, const SchemaComments& schemaComments) {
  RowMapper m;
  for (const auto& r : rows) m.Add(r);
  return m.Finish(schemaComments);
}

int RenameRetry(const char* from, const char* to) { return ::rename(from, to); }

base::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Failf("remove {}: {}", path, ec.message());
  return {};
}

base::Status WriteTree(const std::string& root, const std::string& key,
                       const std::map<std::string, std::string>& files, const RenameFn& rename) {
  const std::string keyDir = root + "/" + key;
  const std::string staging = keyDir + "/staging-" + std::to_string(::getpid());
  const std::string current = keyDir + "/current";
  (void)RemoveAll(staging);
  if (auto st = base::MakeDirs(staging, 0700); !st) return st;
  auto fail = [&](base::Error e) -> base::Status {
    (void)RemoveAll(staging);
    return std::unexpected(std::move(e));
  };
  // Directories first, then the files by several threads: each file costs
  // a few system calls that mostly wait on the file system, not the CPU.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(files.size());
  std::set<std::string> made;
  for (const auto& e : files) {
    const std::string& rel = e.first;
    if (!SafeRelPath(rel)) return fail(base::Error("snapshot path " + base::Quote(rel) + " leaves the tree"));
    std::string parent = ParentOf(rel);
    if (!parent.empty() && made.insert(parent).second) {
      if (auto st = base::MakeDirs(staging + "/" + parent, 0700); !st) return fail(st.error());
    }
    entries.push_back(&e);
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errMu;
  std::optional<base::Error> firstErr;
  auto work = [&] {
    constexpr size_t kBatch = 64;
    while (!failed.load(std::memory_order_relaxed)) {
      size_t from = next.fetch_add(kBatch);
      if (from >= entries.size()) return;
      for (size_t i = from; i < std::min(entries.size(), from + kBatch); ++i) {
        const auto& [rel, content] = *entries[i];
        const std::string dst = staging + "/" + rel;
        const std::string src = current + "/" + rel;
        bool linked = false;
        if (SameContent(src, content)) {
          int rc;
          do rc = ::link(src.c_str(), dst.c_str());
          while (rc != 0 && errno == EINTR);
          linked = rc == 0;
        }
        if (!linked) {
          if (auto st = WriteNew(dst, content); !st) {
            std::lock_guard lk(errMu);
            if (!firstErr) firstErr = st.error();
            failed = true;
            return;
          }
        }
      }
    }
  };
  const size_t nthreads =
      std::min<size_t>(kWriteThreads, std::max<size_t>(1, entries.size() / 256));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < nthreads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (firstErr) return fail(*firstErr);
  struct stat sb;
  const bool hadCurrent = ::lstat(current.c_str(), &sb) == 0;
  std::string old;
  if (hadCurrent) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    old = keyDir + "/old-" + std::to_string(ns);
    if (rename(current.c_str(), old.c_str()) != 0) {
      int e = errno;
      return fail(base::FailErrno("rename " + current, e).error());
    }
  }
  if (rename(staging.c_str(), current.c_str()) != 0) {
    int e = errno;
    if (hadCurrent) (void)::rename(old.c_str(), current.c_str());
    return fail(base::FailErrno("rename " + staging, e).error());
  }
  if (hadCurrent) (void)RemoveAll(old);
  return {};
}

}  // namespace quelt::schemasnap
