#include "schemasnap/conns.h"

#include <utility>
#include <vector>

#include "db/pg/io.h"

namespace quelt::schemasnap {
namespace {

using Clock = std::chrono::steady_clock;

bool Reusable(PGconn* c) {
  return c && !db::ConnUnusable(c) && PQtransactionStatus(c) == PQTRANS_IDLE;
}

}  // namespace

ConnCache::ConnCache(std::chrono::milliseconds idleLimit) : limit_(idleLimit) {
  reaper_ = std::thread([this] { Reap(); });
}

ConnCache::~ConnCache() {
  std::map<std::string, Kept> left;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    left.swap(idle_);
  }
  wake_.notify_all();
  reaper_.join();
  for (auto& [key, k] : left) Close(k);
}

void ConnCache::Close(Kept& k) {
  k.dialed.conn.reset();
  if (k.dialed.release) std::exchange(k.dialed.release, nullptr)();
}

void ConnCache::Reap() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    wake_.wait_for(lk, limit_ / 2 + std::chrono::milliseconds(1));
    if (stop_) break;
    std::vector<Kept> expired;
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->second.since >= limit_) {
        expired.push_back(std::move(it->second));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    lk.unlock();
    for (auto& k : expired) Close(k);  // never with the lock held: closing may wait on the network
    lk.lock();
  }
}

void ConnCache::Drop(const std::string& key) {
  std::optional<Kept> k;
  {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return;
    k = std::move(it->second);
    idle_.erase(it);
  }
  Close(*k);
}

base::Status ConnCache::With(const base::Context& ctx, db::Engine& engine, const std::string& key,
                             const config::Connection& c, const db::ConnFn& fn) {
  std::optional<Kept> k;
  {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end()) {
      k = std::move(it->second);
      idle_.erase(it);
    }
  }
  // A connection opened with other parameters (a changed password or
  // read-only flag) or idle past the limit is never used again.
  if (k && (k->params != c || k->engine != &engine || Clock::now() - k->since >= limit_ ||
            !Reusable(k->dialed.conn->Raw()))) {
    Close(*k);
    k.reset();
  }
  base::Status st;
  if (k) {
    st = fn(ctx, *k->dialed.conn);
    if (!st && PQstatus(k->dialed.conn->Raw()) != CONNECTION_OK && !ctx.Done()) {
      Close(*k);  // it died while kept: once more on a new connection
      k.reset();
    }
  }
  if (!k) {
    db::ConnectOptions o;
    o.read_only = engine.ReadOnly() || c.ReadOnly;
    auto d = Dial(engine, ctx, c, o);
    if (!d) return std::unexpected(d.error());
    k = Kept{std::move(*d), c, &engine, Clock::now()};
    st = fn(ctx, *k->dialed.conn);
  }
  PGconn* raw = k->dialed.conn->Raw();
  if (raw && PQstatus(raw) == CONNECTION_OK && PQtransactionStatus(raw) == PQTRANS_ACTIVE)
    db::SendCancel(raw);  // fn left a statement running
  // A connection through an SSH tunnel holds a reference on the engine's
  // tunnel, which must not outlive the engine: those are never kept.
  if (!Reusable(raw) || c.SSHEnabled) {
    Close(*k);
    return st;
  }
  k->since = Clock::now();
  std::optional<Kept> extra;
  {
    std::lock_guard lk(mu_);
    if (stop_ || idle_.contains(key)) {
      extra = std::move(k);  // another caller kept one meanwhile
    } else {
      idle_.emplace(key, std::move(*k));
    }
  }
  if (extra) Close(*extra);
  return st;
}

}  // namespace quelt::schemasnap
