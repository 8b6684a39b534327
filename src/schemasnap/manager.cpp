#include "schemasnap/manager.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <thread>

#include "schemasnap/check.h"
#include "schemasnap/conns.h"
#include "schemasnap/names.h"
#include "schemasnap/tree.h"

namespace quelt::schemasnap {
namespace {

using Clock = std::chrono::steady_clock;

// A key names one directory under the root: never a path, never "." or "..".
bool ValidKey(const std::string& key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\0') == std::string::npos;
}

bool IsDir(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Whether a leftover directory may still belong to a build in progress.
bool MaybeInUse(const std::string& name) {
  if (name.starts_with("staging-")) {
    pid_t pid = 0;
    if (!ParseNumber(std::string_view(name).substr(8), pid) || pid <= 0) return false;
    if (pid == ::getpid()) return true;
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }
  int64_t ns = 0;
  if (!ParseNumber(std::string_view(name).substr(4), ns)) return false;
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - ns < int64_t(60) * 1000 * 1000 * 1000;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

}  // namespace

// The quick check compares transaction ages, which wrap at 2^31.
constexpr uint64_t kQuickSpan = uint64_t(1) << 30;

static base::Status RunSQL(const base::Context& ctx, db::pg::Conn& c, const char* sql) {
  auto r = db::Exec(ctx, c, sql);
  if (!r) return std::unexpected(r.error());
  return {};
}

// A read-only transaction in one snapshot, rolled back unless committed.
struct ReadTx {
  ReadTx(const base::Context& c, db::pg::Conn& p) : cx(c), conn(p) {}
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;
  base::Status Commit() {
    open = false;
    return RunSQL(cx, conn, "commit");
  }
  ~ReadTx() {
    if (open) (void)RunSQL(cx, conn, "rollback");
  }
  const base::Context& cx;
  db::pg::Conn& conn;
  bool open = true;
};

// How long the connection of a check or refresh is kept for the next one.
constexpr std::chrono::seconds kIdleConnLimit{10};

Manager::Manager(const std::string& globalDir)
    : root_(globalDir.empty() ? std::string() : globalDir + "/schema"), conns_(std::make_unique<ConnCache>(kIdleConnLimit)) {}

Manager::~Manager() = default;

std::shared_ptr<Manager> New(const std::string& globalDir) { return std::make_shared<Manager>(globalDir); }

std::string Manager::Key(const config::Connection& c) { return config::Identity(c); }

std::string Manager::Dir(const std::string& key) const {
  if (!Enabled() || !ValidKey(key)) return "";
  return root_ + "/" + key;
}

std::string Manager::CurrentDir(const std::string& key) const {
  std::string d = Dir(key);
  return d.empty() ? d : d + "/current";
}

std::string Manager::MetaPath(const std::string& key) const { return root_ + "/" + key + "/_meta.json"; }

std::string Manager::SummaryPath(const std::string& key) const { return root_ + "/" + key + "/_check.json"; }

void Manager::StoreSummary(const std::string& key, const schemasnap::Summary& s) {
  std::lock_guard lk(mu_);
  keys_[key].summary = s;
}

base::Result<std::optional<schemasnap::Summary>> Manager::Summary(const std::string& key) {
  if (!Enabled() || !ValidKey(key)) return std::nullopt;
  {
    std::lock_guard lk(mu_);
    auto& ks = keys_[key];
    if (ks.summary) return ks.summary;
    if (ks.meta) return SummaryOf(*ks.meta);
  }
  // The summary file is removed before the metadata is replaced and written
  // after it, so a present file describes the stored metadata.
  if (auto s = ReadSummary(SummaryPath(key)); s) {
    struct stat sb;
    if (::lstat(MetaPath(key).c_str(), &sb) == 0) {
      StoreSummary(key, *s);
      return *s;
    }
  }
  auto m = Meta(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::nullopt;
  return SummaryOf(**m);
}

std::shared_ptr<std::mutex> Manager::BuildLock(const std::string& key) {
  std::lock_guard lk(mu_);
  auto& ks = keys_[key];
  if (!ks.build) ks.build = std::make_shared<std::mutex>();
  return ks.build;
}

std::shared_ptr<std::mutex> Manager::MetaLock(const std::string& key) {
  std::lock_guard lk(mu_);
  auto& ks = keys_[key];
  if (!ks.metaWrite) ks.metaWrite = std::make_shared<std::mutex>();
  return ks.metaWrite;
}

void Manager::Store(const std::string& key, std::shared_ptr<const schemasnap::Meta> m,
                    std::shared_ptr<const schemasnap::Index> ix) {
  {
    std::lock_guard lk(mu_);
    auto& ks = keys_[key];
    std::swap(ks.meta, m);
    std::swap(ks.idx, ix);
    ++ks.gen;
  }
  // The previous ones, when this held the last reference, are freed here,
  // outside the lock.
}

std::shared_ptr<schemasnap::Meta> Manager::TakeMeta(const std::string& key,
                                                    std::shared_ptr<const schemasnap::Meta> m) {
  {
    std::lock_guard lk(mu_);
    auto& ks = keys_[key];
    // Under mu_ nobody can take a new reference from the cache: when the
    // cache and m are the only two, m is left the only one. Every cached
    // metadata was made as a mutable object (see Meta).
    if (ks.meta == m && m.use_count() == 2) {
      ks.meta.reset();
      ks.idx.reset();
      ++ks.gen;
      return std::const_pointer_cast<schemasnap::Meta>(std::move(m));
    }
  }
  return std::make_shared<schemasnap::Meta>(*m);
}

void Manager::DropCaches(const std::string& key, bool building) {
  std::shared_ptr<const schemasnap::Meta> oldMeta;
  std::shared_ptr<const schemasnap::Index> oldIdx;
  {
    std::lock_guard lk(mu_);
    auto& ks = keys_[key];
    if (building) {
      oldMeta = std::move(ks.meta);
      oldIdx = std::move(ks.idx);
      ++ks.gen;
    }
    ks.building = building;
  }
  oldMeta.reset();
  oldIdx.reset();
  // A build frees tens of megabytes in many small pieces, from several
  // threads: hand them back, so that the next build does not start from
  // this one's peak.
  ::malloc_trim(0);
}

void Manager::RecordCheck(const std::string& key, base::Time at, int64_t durMs) {
  std::lock_guard lk(mu_);
  keys_[key].check = CheckStamp{at, durMs};
}

std::optional<CheckStamp> Manager::LastCheck(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return it->second.check;
}

base::Result<std::shared_ptr<const schemasnap::Meta>> Manager::Meta(const std::string& key) {
  if (!Enabled() || !ValidKey(key)) return nullptr;
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    auto& ks = keys_[key];
    if (ks.meta) return ks.meta;
    gen = ks.gen;
  }
  auto m = ReadMeta(MetaPath(key));
  if (!m) {
    if (m.error().Is(kErrNotExist)) return nullptr;
    return std::unexpected(m.error());
  }
  // Mutable, so that TakeMeta may hand it on.
  std::shared_ptr<const schemasnap::Meta> sp = std::make_shared<schemasnap::Meta>(std::move(*m));
  std::lock_guard lk(mu_);
  auto& ks = keys_[key];
  if (ks.meta) return ks.meta;  // a build stored a newer one meanwhile
  // Cache only when nothing was stored or dropped since the read began, so
  // a slow reader can never put an older file over a build's result.
  if (ks.gen == gen && !ks.building) ks.meta = sp;
  return sp;
}

base::Result<std::shared_ptr<const schemasnap::Index>> Manager::Index(const std::string& key) {
  if (!Enabled() || !ValidKey(key)) return nullptr;
  {
    std::lock_guard lk(mu_);
    auto& ks = keys_[key];
    if (ks.idx) return ks.idx;
  }
  auto m = Meta(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return nullptr;
  auto ix = std::make_shared<const schemasnap::Index>(BuildIndex((*m)->Objects));
  std::lock_guard lk(mu_);
  auto& ks = keys_[key];
  if (ks.idx) return ks.idx;
  if (ks.meta == *m && !ks.building) ks.idx = ix;
  return ix;
}

// One Build's state, from taking the key's build mutex to the answer.
struct Manager::BuildRun {
  BuildRun(const std::string& k, const config::Connection& conn) : key(k), c(conn) {}
  // The writer's threads fill the mapper's name lists: they end before the
  // mapper goes, also when a read fails halfway.
  ~BuildRun() { writer.reset(); }
  // Whole milliseconds since the build mutex was taken.
  int64_t Since() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  const std::string& key;
  const config::Connection& c;
  const Clock::time_point start = Clock::now();
  StepClock clock;
  std::optional<schemasnap::Summary> prev;  // of the stored snapshot
  bool usable = false;  // not forced, and a stored snapshot with its tree to compare with

  // What the comparison found: nothing changed (the answer), or the
  // snapshot brought up to date in place and the files that takes.
  std::optional<schemasnap::Result> unchanged;
  std::shared_ptr<schemasnap::Meta> patched;
  std::vector<FileWrite> patchWrites;
  Fingerprint fingerprint;      // of the catalogues the files show
  std::vector<Catalogue> base;  // the catalogues at that fingerprint

  // Who the read's backends wait behind, past the quiet check.
  std::optional<LockWatch> watch;

  // A rebuild's.
  std::string version;
  std::optional<TreeWriter> writer;  // the new tree, written as the rows arrive
  std::optional<RowMapper> mapper;   // fed the rows as they arrive
  OIDMap oids;
  SchemaComments schemaComments;
};

base::Result<schemasnap::Result> Manager::Build(const base::Context& ctx, db::Engine& engine, bool force,
                                                const config::Connection& c) {
  if (!Enabled()) return base::Fail(kDisabledMessage);
  const std::string key = Key(c);
  if (!ValidKey(key)) return base::Fail("schema snapshot: connection has no identity");
  auto bm = BuildLock(key);
  std::lock_guard building(*bm);
  BuildRun run(key, c);
  if (auto sm = Summary(key); sm) run.prev = *sm;  // unreadable metadata counts as none
  struct stat sb;
  run.usable = !force && run.prev && ::lstat(CurrentDir(key).c_str(), &sb) == 0;
  auto st = conns_->With(ctx, engine, key, c, [&](const base::Context& cx, db::pg::Conn& conn) -> base::Status {
    run.patched.reset();
    run.clock.Lap("connection");
    std::optional<Horizon> now;
    // No transaction has ended since a quiet check: nothing can have changed.
    if (run.usable && run.prev->At.Quiet) {
      auto h = LoadHorizon(cx, conn);
      if (!h) return std::unexpected(h.error());
      run.clock.Lap("horizon query");
      if (Unmoved(run.prev->At, *h)) {
        AnswerUnchanged(run);
        return {};
      }
      now = *h;
    }
    if (auto s = PrepareSession(cx, conn); !s) return s;
    run.watch.emplace(engine, c, PQbackendPID(conn));
    run.clock.Lap("session settings");
    // Only a usable snapshot is compared: otherwise the fingerprint is
    // taken in the build's own snapshot, beside its rows.
    if (run.usable) {
      if (auto s = CompareCatalogues(run, cx, conn, now); !s) return s;
      if (run.unchanged || run.patched) return {};
    }
    return ReadTree(run, cx, engine, conn);
  });
  const std::string blockers = run.watch ? run.watch->Stop() : "";
  if (!st) {
    DropCaches(key, false);
    return base::Fail(NameLockWait(ctx, engine, c, st.error(), blockers));
  }
  if (run.unchanged) return *run.unchanged;
  if (run.patched) {
    auto r = Finish(key, std::move(run.patched), run.fingerprint, run.base, run.Since(), run.clock,
                    std::move(run.patchWrites));
    if (r) r->Patched = true;
    return r;
  }
  return FinishRebuild(run);
}

void Manager::AnswerUnchanged(BuildRun& run) {
  const schemasnap::Summary& prev = *run.prev;
  base::Time now = base::Time::Now();
  int64_t d = run.Since();
  RecordCheck(run.key, now, d);
  schemasnap::Result r;
  r.Changed = false;
  r.DurationMS = prev.DurationMS;
  r.CheckedAt = now;
  r.CheckDurationMS = d;
  r.GeneratedAt = prev.GeneratedAt;
  r.ObjectCount = prev.ObjectCount;
  r.ServerVersion = prev.ServerVersion;
  r.Dir = CurrentDir(run.key);
  run.clock.Lap("answer");
  r.Steps = run.clock.Take();
  run.unchanged = std::move(r);
}

base::Status Manager::CompareCatalogues(BuildRun& run, const base::Context& cx, db::pg::Conn& conn,
                                        const std::optional<Horizon>& now) {
  schemasnap::Summary& prev = *run.prev;
  // Since a quiet check, what was written can be told apart (age()
  // compares within 2^31 transactions).
  const bool quietSince =
      prev.At.Quiet && now && now->XMax >= prev.At.XMax && now->XMax - prev.At.XMax < kQuickSpan;
  // The changes and whatever is read to follow them come from one
  // snapshot, which the files then show.
  if (auto s = RunSQL(cx, conn, "begin isolation level repeatable read read only"); !s) return s;
  ReadTx tx(cx, conn);
  run.clock.Lap("begin");
  // Transactions ended, maybe elsewhere: did any of them write a catalogue
  // row here? Counting answers that without hashing a row.
  std::optional<Quick> quick;
  if (quietSince && !prev.Shape.empty()) {
    auto q = LoadQuick(cx, conn, prev.At);
    if (!q) return std::unexpected(q.error());
    run.clock.Lap("quick check query");
    if (QuickUnchanged(prev.At, prev.Shape, *q)) {
      if (auto s = tx.Commit(); !s) return s;
      // Nothing changed up to a quiet horizon: later checks start there
      // (kept in memory only; the stored one stays sound). The catalogue
      // sums stay those of the horizon's state, which is the same.
      if (q->At.Quiet && q->At != prev.At) {
        prev.At = q->At;
        StoreSummary(run.key, prev);
      }
      AnswerUnchanged(run);
      return {};
    }
    quick = std::move(*q);
  }
  const bool located = quietSince && !prev.Base.empty();
  // The catalogues the cheap question found as they were (in this
  // snapshot) keep their entries; only the others are read again.
  std::vector<Catalogue> untouched;
  if (located && quick) untouched = UntouchedCatalogues(prev.Base, *quick);
  auto ch = LoadChanges(cx, conn, located ? &prev.At : nullptr, untouched);
  if (!ch) return std::unexpected(ch.error());
  run.clock.Lap("changes query");
  run.fingerprint = ch->At;
  run.base = ch->Catalogues;
  std::optional<std::vector<Owner>> owners;
  if (located) owners = ChangedOwners(prev.Base, *ch);
  run.clock.Lap("changed owners");
  const bool same = prev.Fingerprint == run.fingerprint.Digest;
  if (same || (owners && owners->empty())) {
    if (auto s = tx.Commit(); !s) return s;
    // Remember the newer horizon, so that the next check can be quick.
    if (prev.At != run.fingerprint.At || prev.Shape != run.fingerprint.Shape || prev.Base != run.base ||
        prev.Fingerprint != run.fingerprint.Digest) {
      prev.At = run.fingerprint.At;
      prev.Shape = run.fingerprint.Shape;
      prev.Base = run.base;
      prev.Fingerprint = run.fingerprint.Digest;
      StoreSummary(run.key, prev);
      (void)WriteSummary(SummaryPath(run.key), prev);
    }
    AnswerUnchanged(run);
    return {};
  }
  if (owners) {
    auto p = Patch(cx, conn, run.key, *owners, run.fingerprint.Digest, run.patchWrites, run.clock);
    if (!p) return std::unexpected(p.error());
    run.patched = std::move(*p);
  }
  if (auto s = tx.Commit(); !s) return s;
  run.clock.Lap("commit");
  return {};
}

base::Status Manager::ReadTree(BuildRun& run, const base::Context& cx, db::Engine& engine, db::pg::Conn& conn) {
  // A rebuild: the previous metadata and index leave memory now, not
  // after the new ones are made.
  DropCaches(run.key, true);
  auto v = LoadServerVersion(cx, conn);
  if (!v) return std::unexpected(v.error());
  run.version = *v;
  run.writer.emplace(root_, run.key);
  if (auto s = run.writer->Begin(); !s) return s;
  run.mapper.emplace(&*run.writer);
  // The small queries run in the same snapshot as the rows, each on a
  // connection whose part is done, while the other parts still stream.
  std::optional<Fingerprint> shared;
  std::vector<Catalogue> sharedBase;
  auto after = [&](size_t part, const base::Context& px, db::pg::Conn& pc) -> base::Status {
    if (part == 1) {
      auto os = LoadOIDs(px, pc);
      if (!os) return std::unexpected(os.error());
      run.oids = std::move(*os);
      auto sc = LoadSchemaComments(px, pc);
      if (!sc) return std::unexpected(sc.error());
      run.schemaComments = std::move(*sc);
    } else if (part == 2 && !run.usable) {
      auto ch = LoadChanges(px, pc, nullptr);
      if (!ch) return std::unexpected(ch.error());
      shared = std::move(ch->At);
      sharedBase = std::move(ch->Catalogues);
    }
    return {};
  };
  auto rs = StreamRowsShared(
      cx, engine, run.c, conn, [&](Row&& w) { run.mapper->Add(w); }, after,
      [&run](int pid) {
        if (run.watch) run.watch->Add(pid);
      });
  if (!rs) return rs;
  if (!run.usable) {
    if (!shared) return base::Fail("fingerprint query: no digest");
    run.fingerprint = std::move(*shared);
    run.base = std::move(sharedBase);
  }
  return {};
}

base::Result<schemasnap::Result> Manager::FinishRebuild(BuildRun& run) {
  struct EndBuild {
    Manager& m;
    const std::string& key;
    ~EndBuild() { m.DropCaches(key, false); }
  } endBuild{*this, run.key};

  // The files were written as the rows arrived; the schema files follow.
  Mapped mapped = run.mapper->Finish(run.schemaComments);
  run.mapper.reset();
  AttachOIDs(mapped.objects, run.oids);
  run.oids.clear();
  // The previous tree goes while the dependencies and the metadata are
  // made; the writer, and so the build, ends once it is gone.
  if (auto s = run.writer->Swap(); !s) return std::unexpected(s.error());
  {
    std::vector<const QualifiedNames*> names;
    names.reserve(mapped.names.size());
    for (const auto& n : mapped.names) names.push_back(n.get());
    ResolveDeps(mapped.objects, names);
  }
  mapped.names.clear();

  auto m = std::make_shared<schemasnap::Meta>();
  m->ServerVersion = run.version;
  m->Fingerprint = run.fingerprint.Digest;
  m->ObjectCount = static_cast<int>(mapped.objects.size());
  for (const auto& o : mapped.objects) ++m->CountsByType[o.Type];
  m->Objects = std::move(mapped.objects);
  return Finish(run.key, std::move(m), run.fingerprint, run.base, run.Since(), run.clock);
}

base::Result<schemasnap::Result> Manager::Finish(const std::string& key, std::shared_ptr<schemasnap::Meta> m,
                                                 const Fingerprint& fingerprint, const std::vector<Catalogue>& base,
                                                 int64_t durationMS, StepClock& clock,
                                                 std::vector<FileWrite> files) {
  m->GeneratedAt = base::Time::Now();
  m->DurationMS = durationMS;
  {
    auto ml = MetaLock(key);
    std::lock_guard writing(*ml);
    // On failure the new tree stays and the caches keep the previous
    // metadata: the next check compares with the old fingerprint.
    (void)::unlink(SummaryPath(key).c_str());
    if (files.empty()) {
      if (auto s = WriteMeta(MetaPath(key), *m); !s) return std::unexpected(s.error());
      clock.Lap("metadata written");
    } else {
      files.push_back({MetaPath(key), FormatMeta(*m)});
      clock.Lap("metadata text");
      if (auto s = WriteFilesSynced(files); !s) return std::unexpected(s.error());
      clock.Lap("files and metadata written, synced");
    }
    // The index is made from the cached metadata when it is first asked
    // for: a build's peak then never holds it beside everything else, and
    // a refresh needs none.
    Store(key, m, nullptr);
    schemasnap::Summary sum = SummaryOf(*m);
    sum.At = fingerprint.At;
    sum.Shape = fingerprint.Shape;
    sum.Base = base;
    StoreSummary(key, sum);
    (void)WriteSummary(SummaryPath(key), sum);  // without it the next check reads the metadata
    clock.Lap("summary written");
  }
  RecordCheck(key, m->GeneratedAt, 0);
  schemasnap::Result r;
  r.Changed = true;
  r.DurationMS = m->DurationMS;
  r.CheckedAt = m->GeneratedAt;
  r.CheckDurationMS = 0;
  r.GeneratedAt = m->GeneratedAt;
  r.ObjectCount = m->ObjectCount;
  r.ServerVersion = m->ServerVersion;
  r.Dir = CurrentDir(key);
  r.Steps = clock.Take();
  return r;
}

void Manager::Remove(const std::string& key) {
  if (!Enabled() || !ValidKey(key)) return;
  {
    std::lock_guard lk(mu_);
    auto it = keys_.find(key);
    if (it != keys_.end()) {
      it->second.meta.reset();
      it->second.idx.reset();
      it->second.summary.reset();
      ++it->second.gen;
    }
  }
  conns_->Drop(key);
  (void)RemoveAll(Dir(key));
}

void Manager::SweepStale() {
  if (!Enabled()) return;
  for (const auto& key : ListDir(root_)) {
    const std::string keyDir = root_ + "/" + key;
    if (!IsDir(keyDir)) continue;
    for (const auto& name : ListDir(keyDir)) {
      if (!name.starts_with("staging-") && !name.starts_with("old-")) continue;
      const std::string path = keyDir + "/" + name;
      if (!IsDir(path) || MaybeInUse(name)) continue;
      (void)RemoveAll(path);
    }
  }
}

}  // namespace quelt::schemasnap
