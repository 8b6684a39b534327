// The search query of a build split over several connections that read one
// exported snapshot, so that the server computes the parts at once; the
// rows come back merged into the query's own order as they arrive, so the
// mapper sees exactly what one query would have given it.
#include <condition_variable>
#include <deque>
#include <optional>
#include <mutex>
#include <thread>

#include "db/pg/io.h"
#include "schemasnap/tree.h"

namespace quelt::schemasnap {
namespace {

// Rows of one part waiting for the merge; the producer waits while it is
// full, so memory stays bounded whatever the server's pace. A full queue
// takes rows again only once it is half empty: handing over one row per
// wake-up would cost two thread switches a row.
class RowQueue {
 public:
  // False once the read was abandoned (the row is dropped).
  bool Push(Row&& r) {
    std::unique_lock lk(mu_);
    if (rows_.size() >= kCapacity)
      space_.wait(lk, [&] { return rows_.size() <= kCapacity / 2 || stopped_; });
    if (stopped_) return false;
    rows_.push_back(std::move(r));
    if (rows_.size() == 1) ready_.notify_one();
    return true;
  }
  void Finish() {
    std::lock_guard lk(mu_);
    finished_ = true;
    ready_.notify_one();
  }
  void Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    space_.notify_all();
    ready_.notify_all();
  }
  // Waits for the front row; null when the part has ended.
  Row* Front() {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [&] { return !rows_.empty() || finished_ || stopped_; });
    return rows_.empty() || stopped_ ? nullptr : &rows_.front();
  }
  Row Pop() {
    std::lock_guard lk(mu_);
    Row r = std::move(rows_.front());
    rows_.pop_front();
    if (rows_.size() == kCapacity / 2) space_.notify_one();
    return r;
  }

 private:
  static constexpr size_t kCapacity = 2048;
  std::mutex mu_;  // guards rows_, finished_, stopped_
  std::condition_variable ready_, space_;
  std::deque<Row> rows_;
  bool finished_ = false, stopped_ = false;
};

// The query's order: schema (nulls last), type descending, name, table
// (nulls last), all in byte order.
int CompareNullsLast(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return a ? -1 : (b ? 1 : 0);
  return a->compare(*b);
}
bool Before(const Row& a, const Row& b) {
  if (int c = CompareNullsLast(a.Schema, b.Schema)) return c < 0;
  if (int c = a.Type.compare(b.Type)) return c > 0;
  if (int c = a.Name.compare(b.Name)) return c < 0;
  return CompareNullsLast(a.TableName, b.TableName) < 0;
}

// Part i of the stored rows: the relations split by a hash of their
// table's oid, the objects of no relation with part 0, so that the server
// computes each row once over all the parts.
db::Params PartFilters(size_t i) {
  return {std::nullopt, std::string(kStoredTypesPattern), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          std::to_string(i) + "/" + std::to_string(kSharedParts)};
}

base::Status Run(const base::Context& ctx, db::pg::Conn& c, const char* sql) {
  auto r = db::Exec(ctx, c, sql);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

base::Status StreamRowsShared(const base::Context& parent, db::Engine& engine, const config::Connection& conn,
                              db::pg::Conn& first, const std::function<void(Row&&)>& onRow, const SharedStep& after,
                              const std::function<void(int pid)>& onHelper) {
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  if (auto s = Run(ctx, first, "begin isolation level repeatable read read only"); !s) return s;
  auto ex = db::Exec(ctx, first, "select pg_export_snapshot()");
  if (!ex || PQntuples(ex->get()) != 1) {
    (void)Run(parent, first, "rollback");
    return ex ? base::Fail("export snapshot: no row") : std::unexpected(ex.error());
  }
  const std::string snapshot = PQgetvalue(ex->get(), 0, 0);

  constexpr size_t kPartCount = kSharedParts;
  RowQueue queues[kPartCount];
  base::Status results[kPartCount];
  std::mutex importMu;  // guards imported
  std::condition_variable importCv;
  size_t imported = 0;  // helpers that took the snapshot or gave up
  auto importDone = [&] {
    std::lock_guard lk(importMu);
    ++imported;
    importCv.notify_all();
  };
  std::mutex errMu;  // guards firstErr
  std::optional<base::Error> firstErr;
  auto stopAll = [&](const base::Status& why) {
    {
      std::lock_guard lk(errMu);
      if (!firstErr && !why) firstErr = why.error();
    }
    cancel();
    for (auto& q : queues) q.Stop();
  };
  auto produce = [&](size_t i, const base::Context& cx, db::pg::Conn& pg) -> base::Status {
    auto s = StreamRows(cx, pg, PartFilters(i), [&, i](Row&& r) { (void)queues[i].Push(std::move(r)); });
    // The part's rows are all queued: the merge need not wait for the rest.
    queues[i].Finish();
    if (s && after) s = after(i, cx, pg);
    return s;
  };

  std::vector<std::thread> helpers;
  for (size_t i = 1; i < kPartCount; ++i) {
    helpers.emplace_back([&, i] {
      bool counted = false;
      results[i] = WithConn(engine, ctx, conn, [&](const base::Context& cx, db::pg::Conn& pg) -> base::Status {
        auto fail = [&](base::Status s) {
          if (!counted) importDone(), counted = true;
          return s;
        };
        if (auto s = PrepareSession(cx, pg); !s) return fail(s);
        if (onHelper) onHelper(PQbackendPID(pg));
        if (auto s = Run(cx, pg, "begin isolation level repeatable read read only"); !s) return fail(s);
        auto set = db::Exec(cx, pg, "set transaction snapshot '" + snapshot + "'");
        if (!set) return fail(std::unexpected(set.error()));
        importDone(), counted = true;
        auto s = produce(i, cx, pg);
        (void)Run(cx, pg, "commit");
        return s;
      });
      if (!counted) importDone();
      if (!results[i]) stopAll(results[i]);
      queues[i].Finish();
    });
  }
  std::thread own([&] {
    results[0] = produce(0, ctx, first);
    // The snapshot must outlive its import by every helper.
    {
      std::unique_lock lk(importMu);
      importCv.wait(lk, [&] { return imported == kPartCount - 1; });
    }
    (void)Run(parent, first, results[0] ? "commit" : "rollback");
    if (!results[0]) stopAll(results[0]);
    queues[0].Finish();
  });

  // Merge: always the smallest front row of the parts still running.
  while (true) {
    size_t best = kPartCount;
    Row* bestRow = nullptr;
    for (size_t i = 0; i < kPartCount; ++i) {
      Row* r = queues[i].Front();
      if (r && (!bestRow || Before(*r, *bestRow))) best = i, bestRow = r;
    }
    if (!bestRow) break;
    onRow(queues[best].Pop());
  }
  own.join();
  for (auto& t : helpers) t.join();
  if (firstErr) return std::unexpected(*firstErr);
  return {};
}

}  // namespace quelt::schemasnap
