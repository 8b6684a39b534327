// The engine's shared tunnels: one SSH client per connection id, counted
// over the PostgreSQL connections that use it, with one loopback forwarder
// per database address. Dials and closes never happen under the map's
// mutex; callers that dial at the same time settle when they take it again:
// the first stored client wins and every other new client is closed at once.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/tunnel/tunnel.h"

namespace quelt::db {

namespace {

struct TunnelEntry {
  std::string id;
  config::Connection conn;  // the first user's record, for rebuilds
  std::shared_ptr<SSHConn> client;
  int refs = 0;
  std::map<std::string, std::shared_ptr<Forwarder>> forwarders;  // by "host:port"
};

// Where libpq's stream goes: the database address as the SSH server
// resolves it.
struct Target {
  std::string host;
  int port;
  std::string Key() const { return fmt::format("{}:{}", host, port); }
};

base::Result<Target> TargetOf(const config::Connection& c) {
  if (c.SSHHost.empty() || c.SSHUser.empty())
    return base::Fail("ssh tunnel needs a host and a user");
  Target t{c.Host.empty() ? std::string("localhost") : c.Host, c.Port == 0 ? 5432 : c.Port};
  if (t.port < 1 || t.port > 65535) return base::Failf("ssh tunnel: invalid database port {}", c.Port);
  if (t.host.front() == '/')
    return base::Fail("ssh tunnel: the database host must be a host name or address, not a socket directory");
  return t;
}

void Shut(std::vector<std::shared_ptr<Forwarder>>& fws, std::vector<std::shared_ptr<SSHConn>>& clients) {
  // Stop accepting first, then end the clients (which answers every stream
  // still waiting for a channel), then wait for the forwarders' threads.
  for (auto& f : fws) f->Cancel();
  for (auto& c : clients) c->Close();
  for (auto& f : fws) f->Join();
}

}  // namespace

struct Tunnels::Core {
  SSHLimits limits;
  mutable std::mutex mu;  // guards entries and every entry's fields
  std::map<std::string, std::shared_ptr<TunnelEntry>> entries;

  bool Current(const std::shared_ptr<TunnelEntry>& e) const {
    auto it = entries.find(e->id);
    return it != entries.end() && it->second == e;
  }

  void Release(const std::shared_ptr<TunnelEntry>& e) {
    std::vector<std::shared_ptr<Forwarder>> fws;
    std::vector<std::shared_ptr<SSHConn>> clients;
    {
      std::lock_guard lk(mu);
      // A lease of an entry that CloseAll removed (or that was replaced by a
      // later entry of the same id) changes nothing.
      if (!Current(e)) return;
      if (--e->refs > 0) return;
      entries.erase(e->id);
      if (e->client) clients.push_back(std::move(e->client));
      for (auto& [k, f] : e->forwarders) fws.push_back(f);
      e->forwarders.clear();
    }
    Shut(fws, clients);
  }
};

namespace {

// The client source of a shared tunnel's forwarders.
class SharedSource : public ClientSource {
 public:
  SharedSource(std::weak_ptr<Tunnels::Core> core, std::weak_ptr<TunnelEntry> entry)
      : core_(std::move(core)), entry_(std::move(entry)) {}

  std::shared_ptr<SSHConn> Current() override {
    auto core = core_.lock();
    auto e = entry_.lock();
    if (!core || !e) return nullptr;
    std::lock_guard lk(core->mu);
    return core->Current(e) ? e->client : nullptr;
  }

  base::Result<std::shared_ptr<SSHConn>> Rebuild(const std::shared_ptr<SSHConn>& stale,
                                                 const base::Context& ctx) override {
    auto core = core_.lock();
    auto e = entry_.lock();
    if (!core || !e) return base::Fail("ssh tunnel: closed");
    config::Connection conn;
    {
      std::lock_guard lk(core->mu);
      if (!core->Current(e)) return base::Fail("ssh tunnel: closed");
      // Another caller rebuilt it already.
      if (e->client && e->client != stale && e->client->Alive()) return e->client;
      conn = e->conn;
    }
    auto fresh = SSHClient(conn, ctx, core->limits);
    if (!fresh) return std::unexpected(fresh.error());
    std::shared_ptr<SSHConn> result, old;
    {
      std::lock_guard lk(core->mu);
      if (!core->Current(e)) {
        // The tunnel went away while we dialled: never store a client that
        // no reference owns.
        result = nullptr;
      } else if (e->client && e->client != stale && e->client->Alive()) {
        result = e->client;  // another rebuild won
      } else {
        old = std::move(e->client);
        e->client = *fresh;
        result = e->client;
      }
    }
    if (result != *fresh) (*fresh)->Close();
    if (old) old->Close();
    if (!result) return base::Fail("ssh tunnel: closed");
    return result;
  }

 private:
  std::weak_ptr<Tunnels::Core> core_;
  std::weak_ptr<TunnelEntry> entry_;
};

// The client source of a dedicated tunnel: one client, never replaced.
class FixedSource : public ClientSource {
 public:
  explicit FixedSource(std::shared_ptr<SSHConn> c) : client_(std::move(c)) {}
  std::shared_ptr<SSHConn> Current() override { return client_; }
  base::Result<std::shared_ptr<SSHConn>> Rebuild(const std::shared_ptr<SSHConn>&,
                                                 const base::Context&) override {
    return base::Fail("ssh tunnel: connection lost");
  }

 private:
  std::shared_ptr<SSHConn> client_;
};

// Gives a release function that runs `fn` once, whoever calls it how often.
std::function<void()> Once(std::function<void()> fn) {
  auto flag = std::make_shared<std::once_flag>();
  auto hold = std::make_shared<std::function<void()>>(std::move(fn));
  return [flag, hold] { std::call_once(*flag, [&] { (*hold)(); *hold = nullptr; }); };
}

}  // namespace

Tunnels::Tunnels(SSHLimits limits) : core_(std::make_shared<Core>()) { core_->limits = limits; }

Tunnels::~Tunnels() { CloseAll(); }

base::Result<TunnelLease> Tunnels::Acquire(const config::Connection& c, const base::Context& ctx) {
  auto target = TargetOf(c);
  if (!target) return std::unexpected(target.error());

  // Takes the forwarder of the target (starting it when needed) for an entry
  // on which a reference was just counted; on failure the reference is given
  // back. Runs under mu: starting a listener is no SSH I/O.
  auto leaseOf = [&](const std::shared_ptr<TunnelEntry>& e) -> base::Result<TunnelLease> {
    auto& f = e->forwarders[target->Key()];
    if (!f) {
      auto started = Forwarder::Start(std::make_shared<SharedSource>(core_, e), target->host,
                                      target->port);
      if (!started) {
        e->forwarders.erase(target->Key());
        return std::unexpected(started.error());
      }
      f = *started;
    }
    TunnelLease lease;
    lease.port = f->Port();
    lease.streamError = f->ErrorsFromNow();
    std::weak_ptr<Core> weak = core_;
    lease.release = Once([weak, e] {
      if (auto core = weak.lock()) core->Release(e);
    });
    return lease;
  };
  // Undoes a reference whose lease could not be made (outside mu).
  auto undo = [&](const std::shared_ptr<TunnelEntry>& e, base::Error err) -> base::Result<TunnelLease> {
    core_->Release(e);
    return std::unexpected(std::move(err));
  };

  {
    std::unique_lock lk(core_->mu);
    if (auto it = core_->entries.find(c.ID); it != core_->entries.end()) {
      auto e = it->second;
      ++e->refs;
      auto lease = leaseOf(e);
      auto client = e->client;
      lk.unlock();
      if (!lease) return undo(e, lease.error());
      if (!client || !client->Alive()) {
        // The SSH connection is known to have failed: replace it now, so
        // that a failing dial reaches the caller as its own error rather
        // than as a database connection that the forwarder had to drop.
        auto r = SharedSource(core_, e).Rebuild(client, ctx);
        if (!r) {
          lease->release();
          return std::unexpected(r.error());
        }
      }
      return lease;
    }
  }

  auto client = SSHClient(c, ctx, core_->limits);
  if (!client) return std::unexpected(client.error());

  std::shared_ptr<SSHConn> loser;
  std::shared_ptr<TunnelEntry> e;
  base::Result<TunnelLease> lease = base::Fail("ssh tunnel: closed");
  {
    std::lock_guard lk(core_->mu);
    if (auto it = core_->entries.find(c.ID); it != core_->entries.end()) {
      e = it->second;  // another caller won the race: count on its client
      loser = *client;
    } else {
      e = std::make_shared<TunnelEntry>();
      e->id = c.ID;
      e->conn = c;
      e->client = *client;
      core_->entries[c.ID] = e;
    }
    ++e->refs;
    lease = leaseOf(e);
  }
  if (loser) loser->Close();
  if (!lease) return undo(e, lease.error());
  return lease;
}

void Tunnels::CloseAll() {
  std::map<std::string, std::shared_ptr<TunnelEntry>> old;
  std::vector<std::shared_ptr<Forwarder>> fws;
  std::vector<std::shared_ptr<SSHConn>> clients;
  {
    std::lock_guard lk(core_->mu);
    old.swap(core_->entries);
    for (auto& [id, e] : old) {
      if (e->client) clients.push_back(std::move(e->client));
      for (auto& [k, f] : e->forwarders) fws.push_back(f);
      e->forwarders.clear();
    }
  }
  Shut(fws, clients);
}

int Tunnels::Refs(const std::string& connectionId) const {
  std::lock_guard lk(core_->mu);
  auto it = core_->entries.find(connectionId);
  return it == core_->entries.end() ? 0 : it->second->refs;
}

std::shared_ptr<SSHConn> Tunnels::Client(const std::string& connectionId) const {
  std::lock_guard lk(core_->mu);
  auto it = core_->entries.find(connectionId);
  return it == core_->entries.end() ? nullptr : it->second->client;
}

base::Result<TunnelLease> DedicatedTunnel(const config::Connection& c, const base::Context& ctx,
                                          const SSHLimits& limits) {
  auto target = TargetOf(c);
  if (!target) return std::unexpected(target.error());
  auto client = SSHClient(c, ctx, limits);
  if (!client) return std::unexpected(client.error());
  auto f = Forwarder::Start(std::make_shared<FixedSource>(*client), target->host, target->port);
  if (!f) {
    (*client)->Close();
    return std::unexpected(f.error());
  }
  TunnelLease lease;
  lease.port = (*f)->Port();
  lease.streamError = (*f)->ErrorsFromNow();
  lease.release = Once([fw = *f, cl = *client] {
    fw->Cancel();
    cl->Close();
    fw->Join();
  });
  return lease;
}

}  // namespace quelt::db
