// A stand-in for the Quelt cloud service on a loopback port: it records
// every request and answers the API's routes with defaults that a test can
// replace route by route. Plus the environment of the route tests: a real
// workbench server whose cloud state talks to the fake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "../server/fixture.h"
#include "cloud/state.h"
#include "server/http/http_server.h"

namespace quelt::testing {

struct Seen {
  std::string method, path, auth, contentType, accept, body;
  boost::json::value Body() const { return body.empty() ? boost::json::value() : boost::json::parse(body); }
};

struct Canned {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
};

class FakeCloud {
 public:
  using Fn = std::function<Canned(const Seen&)>;

  FakeCloud() {
    auto l = server::ListenTCP("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().Message());
    url = "http://" + l->addr;
    http_ = std::make_unique<server::HTTPServer>(
        [this](server::ResponseWriter& w, server::Request& r) { Serve(w, r); });
    http_->Serve(*l, std::make_shared<server::ServeChannel>());
  }
  ~FakeCloud() {
    http_->Shutdown(std::chrono::milliseconds(0));
    http_->WaitConnections(std::chrono::seconds(5));
  }

  std::string url;

  // "METHOD /path" (the path exactly) answered by fn from now on.
  void On(const std::string& route, Fn fn) {
    std::lock_guard lk(mu_);
    routes_[route] = std::move(fn);
  }
  void On(const std::string& route, Canned c) {
    On(route, [c](const Seen&) { return c; });
  }
  void SetPull(boost::json::array personal, boost::json::array shared, std::string team) {
    std::string body = boost::json::serialize(boost::json::object{
        {"personal", std::move(personal)}, {"shared", std::move(shared)}, {"team", std::move(team)}});
    On("GET /api/connections", Canned{200, body});
  }

  std::vector<Seen> Requests(const std::string& route = "") {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (route.empty() || s.method + " " + s.path == route) out.push_back(s);
    return out;
  }
  size_t Count(const std::string& route = "") { return Requests(route).size(); }
  // Waits until at least n requests of the route were answered.
  bool WaitFor(const std::string& route, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t k = 0;
      for (const auto& s : answered_)
        if (s == route) ++k;
      return k >= n;
    });
  }

 private:
  void Serve(server::ResponseWriter& w, server::Request& r) {
    Seen s;
    s.method = r.method;
    s.path = r.path;
    s.auth = r.header.Get("Authorization");
    s.contentType = r.header.Get("Content-Type");
    s.accept = r.header.Get("Accept");
    (void)r.ReadBody(64 << 20, s.body);
    std::string route = s.method + " " + s.path;
    Fn fn;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      if (auto it = routes_.find(route); it != routes_.end()) fn = it->second;
    }
    Canned c = fn ? fn(s) : Default(s, route);
    if (c.delay.count() > 0) std::this_thread::sleep_for(c.delay);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(c.status);
    (void)w.Write(c.body);
    std::lock_guard lk(mu_);
    answered_.push_back(route);
    cv_.notify_all();
  }

  static Canned Default(const Seen& s, const std::string& route) {
    if (route == "POST /api/auth/login") {
      auto b = s.Body();
      if (b.is_object() && b.as_object().contains("password") && b.at("password") == "right")
        return {200, R"({"token":"tok-1","expires":"later"})"};
      return {401, R"({"message":"invalid email or password"})"};
    }
    if (route == "GET /api/connections") return {200, R"({"personal":[],"shared":[],"team":""})"};
    if (route == "GET /api/connections/groups") return {200, R"({"groups":["ops","analytics"]})"};
    return {200, "{}"};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Fn> routes_;
  std::vector<Seen> seen_;
  std::vector<std::string> answered_;
  std::unique_ptr<server::HTTPServer> http_;
};

// Polls pred until it holds or the limit passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

inline config::Connection Target(const std::string& name, const std::string& host, int port = 5432) {
  config::Connection c;
  c.Name = name;
  c.Host = host;
  c.Port = port;
  c.Database = "db";
  c.User = "u";
  return c;
}

// A cloud record as the service sends it.
inline boost::json::object CloudRecord(int64_t id, const config::Connection& c, std::string group = "",
                                       std::string identity = "") {
  auto o = cloud::ConnPayload(c);
  o["id"] = id;
  if (!identity.empty()) o["identity"] = identity;
  o["group"] = std::move(group);
  return o;
}

// The server over a temporary global directory, with a cloud state that
// talks to the fake. The loops wait an hour unless a test says otherwise,
// so only kicks (a sign-in, a save or a deletion) start a sync by
// themselves.
struct CloudEnv {
  FakeCloud fake;
  std::shared_ptr<cloud::State> state;
  std::unique_ptr<ServerEnv> env;

  explicit CloudEnv(std::function<void(cloud::StateOptions&)> tweak = nullptr,
                    std::function<void(server::Options&)> more = nullptr) {
    env = std::make_unique<ServerEnv>(true, [&](server::Options& o) {
      cloud::StateOptions so;
      so.GlobalDir = o.GlobalDir;
      so.Keyring = Keyring(o.GlobalDir);
      so.Store = o.Store;
      so.BaseURL = fake.url;
      so.UploadEvery = std::chrono::hours(1);
      so.FirstSyncAfter = std::chrono::hours(1);
      so.SyncEvery = std::chrono::hours(1);
      if (tweak) tweak(so);
      state = cloud::State::New(so);
      o.Cloud = state;
      if (more) more(o);
    });
  }
  ~CloudEnv() {
    env.reset();
    if (state) state->Stop();
  }

  // The key file the fixture's store uses, beside the global directory.
  static std::shared_ptr<secrets::Keyring> Keyring(const std::string& globalDir) {
    return secrets::NewFileKeyring(std::filesystem::path(globalDir).parent_path() / "vault.key");
  }
  std::string CachePath() const { return env->global + "/cloud.json"; }

  HttpResponse Get(const std::string& t) { return env->Get(t); }
  HttpResponse Post(const std::string& t, const std::string& body) { return env->Post(t, body); }
  HttpResponse Post(const std::string& t, const boost::json::object& body) {
    return env->Post(t, boost::json::serialize(body));
  }

  // Signs in and waits for the sync the sign-in starts to finish its pull.
  void SignIn() {
    size_t pulls = fake.Count("GET /api/connections");
    auto res = Post("/api/cloud/login", boost::json::object{{"email", "me@example.test"}, {"password", "right"}});
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(fake.WaitFor("GET /api/connections", pulls + 1));
    WaitSharedSettled();
  }
  // The pull's answer is stored right after the reply arrives.
  void WaitSharedSettled() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  config::Connection SaveLocal(const std::string& name, const std::string& host, const std::string& password = "") {
    config::Connection c;
    c.Name = name;
    c.Host = host;
    c.Port = 5432;
    c.Database = "db";
    c.User = "u";
    c.Password = password;
    auto s = env->store->Save(c);
    if (!s) throw std::runtime_error(s.error().Message());
    return *s;
  }
};

}  // namespace quelt::testing
