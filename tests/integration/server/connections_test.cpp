// Connection routes and views: the listing of every kind, saving and when
// sessions close, testing with borrowed secrets, deleting, promoting, and
// the discovery rescan.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "fixture.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

class FakeCloud : public server::CloudState {
 public:
  std::optional<config::Connection> SharedConn(const std::string& id) override {
    for (const auto& s : shared)
      if (s.conn.ID == id) return s.conn;
    return std::nullopt;
  }
  std::vector<Shared> SharedList() override { return shared; }
  void ClearTombstone(const std::string& identity) override { cleared.push_back(identity); }
  void QueueConnDeletion(const std::string& identity) override { deleted.push_back(identity); }
  void Kick() override { ++kicks; }
  std::vector<Shared> shared;
  std::vector<std::string> cleared, deleted;
  int kicks = 0;
};

struct ConnEnv : ServerEnv {
  std::shared_ptr<FakeCloud> cloud;
  explicit ConnEnv(std::optional<config::Connection> env = std::nullopt,
                   std::function<void(server::Options&)> more = nullptr)
      : ConnEnv(std::make_shared<FakeCloud>(), env, more) {}
  ConnEnv(std::shared_ptr<FakeCloud> c, std::optional<config::Connection> env,
          std::function<void(server::Options&)> more)
      : ServerEnv(true,
                  [&](server::Options& o) {
                    o.Cloud = c;
                    if (env) {
                      o.EnvConnection = *env;
                      o.EnvConnection->ID = "env";
                      o.EnvConnection->Name = env->Database + " (env)";
                    }
                    if (more) more(o);
                  }),
        cloud(c) {}

  json::array List() {
    auto res = Get("/api/connections");
    EXPECT_EQ(res.status, 200) << res.body;
    return J(res.body).as_array();
  }
  json::object Save(json::object c) {
    auto res = Post("/api/connections", json::serialize(c));
    EXPECT_EQ(res.status, 200) << res.body;
    return J(res.body).as_object();
  }
  std::string Session(const std::string& connId) {
    auto res = Post("/api/sessions", json::serialize(json::object{{"connectionId", connId}, {"owner", "tab"}}));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? std::string(J(res.body).at("sessionId").as_string()) : "";
  }
  bool Live(const std::string& sid) { return static_cast<bool>(engine->Session(sid)); }
};

json::object PgJSON(const std::string& name) {
  auto c = TestPg();
  return json::object{{"name", name},       {"host", c.Host}, {"port", c.Port},
                      {"database", c.Database}, {"user", c.User}, {"sslMode", "disable"}};
}

std::vector<std::string> Ids(const json::array& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.emplace_back(v.at("id").as_string());
  return out;
}

TEST(Connections, ListingOrderAndNoSecrets) {
  auto cloud = std::make_shared<FakeCloud>();
  config::Connection shared;
  shared.ID = "shared:7";
  shared.Name = "team db";
  shared.Host = "team.example.test";
  shared.Port = 5432;
  shared.Database = "team";
  shared.User = "t";
  shared.Password = "team-secret";
  cloud->shared.push_back({shared, "analytics"});
  config::Connection env;
  env.Host = "127.0.0.1";
  env.Port = 5432;
  env.Database = "envdb";
  env.User = "e";
  env.Password = "env-secret";
  ConnEnv e(cloud, env, [](server::Options& o) {
    WriteText(o.Workspace + "/.env", "DATABASE_URL=postgres://app:disc-secret@db.example.test:5433/appdb\n");
  });
  auto b = e.Save(json::object{{"name", "b"}, {"host", "h"}, {"database", "d"}, {"user", "u"}, {"password", "pw"}});
  auto a = e.Save(json::object{{"name", "a"}, {"host", "h2"}, {"database", "d"}, {"user", "u"}});
  EXPECT_EQ(b.at("port").as_int64(), 5432);  // port 0 is stored as 5432
  auto list = e.List();
  auto ids = Ids(list);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], a.at("id").as_string());
  EXPECT_EQ(ids[1], b.at("id").as_string());
  EXPECT_EQ(ids[2], "env");
  EXPECT_EQ(ids[3].rfind("disc:", 0), 0u);
  EXPECT_EQ(ids[4], "shared:7");
  EXPECT_EQ(list[2].at("origin").as_string(), "env");
  EXPECT_EQ(list[2].at("originDetail").as_string(), "PG* environment variables");
  EXPECT_EQ(list[3].at("origin").as_string(), "discovered");
  EXPECT_EQ(list[3].at("sourceFile").as_string(), ".env");
  EXPECT_EQ(list[4].at("originDetail").as_string(), "analytics");
  for (const auto& v : list) {
    const auto& o = v.as_object();
    EXPECT_FALSE(o.contains("password") || o.contains("sshPassword") || o.contains("sshKeyPassphrase"));
    EXPECT_TRUE(o.contains("hasPassword") && o.contains("connected") && o.contains("paramsHash"));
  }
  std::string all = json::serialize(list);
  for (std::string secret : {"pw", "env-secret", "disc-secret", "team-secret"})
    EXPECT_EQ(all.find("\"" + secret + "\""), std::string::npos) << secret;
  EXPECT_TRUE(list[1].at("hasPassword").as_bool());
  EXPECT_FALSE(list[0].at("hasPassword").as_bool());
  EXPECT_TRUE(list[3].at("hasPassword").as_bool());

  // A name stored under a discovered connection's identity shows instead.
  std::string identity(list[3].at("identity").as_string());
  EXPECT_EQ(e.Post("/api/connections/meta",
                   json::serialize(json::object{{"identity", identity}, {"name", "App DB"}, {"description", "d1"}}))
                .status,
            200);
  list = e.List();
  EXPECT_EQ(list[3].at("name").as_string(), "App DB");
  EXPECT_EQ(list[3].at("description").as_string(), "d1");
}

TEST(Connections, ViewKeysInTheirOrder) {
  ConnEnv e;
  auto v = e.Save(json::object{{"name", "full"},       {"description", "desc"}, {"host", "h"},   {"port", 6000},
                               {"database", "d"},       {"user", "u"},            {"password", "p"},
                               {"sslMode", "require"},  {"color", "red"},         {"readOnly", true},
                               {"confirmWrites", true}, {"sslRootCert", "/ca"},   {"sshEnabled", true},
                               {"sshHost", "bastion"},  {"sshPort", 2222},        {"sshUser", "me"},
                               {"sshKeyFile", "/k"},    {"sshKeyPassphrase", "kp"}});
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "identity", "description", "host", "port", "database",
                                            "user", "sslMode", "color", "sslRootCert", "sshEnabled", "sshHost",
                                            "sshPort", "sshUser", "sshKeyFile", "readOnly", "confirmWrites",
                                            "hasPassword", "hasSshPassword", "hasSshKeyPassphrase", "connected",
                                            "uid", "paramsHash"}));
  EXPECT_EQ(v.at("paramsHash").as_string().size(), 64u);
  EXPECT_EQ(v.at("id").as_string(), v.at("identity").as_string());
  EXPECT_TRUE(v.at("hasSshKeyPassphrase").as_bool());
  EXPECT_FALSE(v.at("hasSshPassword").as_bool());
}

TEST(Connections, SavingClosesSessionsOnlyWhenTheTargetChanged) {
  QUELT_REQUIRE_PG();
  ConnEnv e;
  auto saved = e.Save(PgJSON("pg"));
  std::string id(saved.at("id").as_string());
  std::string s1 = e.Session(id);
  // Name and colour leave the session open.
  auto edit = PgJSON("renamed");
  edit["id"] = id;
  edit["color"] = "blue";
  e.Save(edit);
  EXPECT_TRUE(e.Live(s1));
  // Read-only closes it.
  edit["readOnly"] = true;
  e.Save(edit);
  EXPECT_FALSE(e.Live(s1));
  // A new identity moves the connection: the old id's sessions close too.
  std::string s2 = e.Session(id);
  ASSERT_TRUE(e.Live(s2));
  auto moved = edit;
  moved["database"] = "template1";
  auto after = e.Save(moved);
  EXPECT_NE(after.at("id").as_string(), id);
  EXPECT_FALSE(e.Live(s2));
  EXPECT_EQ(e.cloud->cleared.size(), 4u);
  EXPECT_EQ(e.cloud->kicks, 4);
}

TEST(Connections, SavingADiscoveredConnectionKeepsItsSecretsAndTheEntry) {
  ConnEnv e(std::nullopt, [](server::Options& o) {
    WriteText(o.Workspace + "/.env", "DATABASE_URL=postgres://app:disc-secret@db.example.test:5433/appdb\n");
  });
  auto list = e.List();
  ASSERT_EQ(list.size(), 1u);
  std::string disc(list[0].at("id").as_string());
  auto req = json::object{{"id", disc},          {"name", "mine"}, {"host", "db.example.test"},
                          {"port", 5433},        {"database", "appdb"}, {"user", "app"}};
  auto saved = e.Save(req);
  std::string id(saved.at("id").as_string());
  EXPECT_EQ(id, list[0].at("identity").as_string());
  auto stored = e.store->Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Password, "disc-secret");
  EXPECT_EQ(Ids(e.List()), (std::vector<std::string>{id, disc}));
}

TEST(Connections, AStoredPasswordIsClearedOnlyWhenAskedFor) {
  ConnEnv e;
  auto saved = e.Save(json::object{{"name", "c"}, {"host", "h"}, {"database", "d"}, {"user", "u"}, {"password", "pw"}});
  std::string id(saved.at("id").as_string());
  EXPECT_TRUE(saved.at("hasPassword").as_bool());
  // An empty password means unchanged; a clear flag that is not true is ignored.
  auto same = e.Save(json::object{{"id", id}, {"name", "c"}, {"host", "h"}, {"database", "d"}, {"user", "u"},
                                  {"clearPassword", "yes"}});
  EXPECT_TRUE(same.at("hasPassword").as_bool());
  auto cleared = e.Save(json::object{{"id", id}, {"name", "c"}, {"host", "h"}, {"database", "d"}, {"user", "u"},
                                     {"clearPassword", true}});
  EXPECT_FALSE(cleared.at("hasPassword").as_bool());
  auto stored = e.store->Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Password, "");
}

TEST(Connections, DeleteRules) {
  config::Connection env;
  env.Host = "h";
  env.Port = 5432;
  env.Database = "d";
  env.User = "u";
  ConnEnv e(env, [](server::Options& o) {
    WriteText(o.Workspace + "/.env", "DATABASE_URL=postgres://app@db.example.test/appdb\n");
  });
  auto list = e.List();
  std::string disc(list[1].at("id").as_string());
  // The encoded id ("disc:" and a path with '/') reaches the handler whole.
  std::string enc;
  for (unsigned char c : disc) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') enc += static_cast<char>(c);
    else enc += fmt::format("%{:02X}", c);
  }
  ASSERT_NE(enc.find("%3A"), std::string::npos);
  for (const std::string& path : std::vector<std::string>{"env", enc}) {
    auto res = e.Delete("/api/connections/" + path);
    EXPECT_EQ(res.status, 400) << path;
    EXPECT_EQ(J(res.body).at("error").as_string(),
              "environment and discovered connections cannot be deleted; they follow their source");
  }
  auto res = e.Delete("/api/connections/shared%3A99");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(J(res.body).at("error").as_string(), "shared connections are managed by your team on the web portal");
  res = e.Delete("/api/connections/0123456789abcdef");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(J(res.body).at("error").as_string(), "connection not found");
  auto saved = e.Save(json::object{{"name", "x"}, {"host", "h"}, {"database", "d2"}, {"user", "u"}});
  res = e.Delete("/api/connections/" + std::string(saved.at("id").as_string()));
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(e.cloud->deleted.size(), 1u);
  EXPECT_EQ(e.cloud->deleted[0], saved.at("identity").as_string());
  EXPECT_EQ(e.List().size(), 2u);

  // Promote: the encoded discovered id works too; anything else is 404.
  res = e.Post("/api/connections/" + enc + "/promote", "");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(J(res.body).at("name").as_string(), "appdb");
  res = e.Post("/api/connections/0123456789abcdef/promote", "");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(J(res.body).at("error").as_string(), "only environment and discovered connections can be promoted");
}

TEST(Connections, PromoteTakesAStoredName) {
  config::Connection env;
  env.Host = "h";
  env.Port = 5432;
  env.Database = "shop";
  env.User = "u";
  ConnEnv e(env);
  auto res = e.Post("/api/connections/env/promote", "");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(J(res.body).at("name").as_string(), "shop");
  EXPECT_EQ(J(res.body).at("id").as_string(), J(res.body).at("identity").as_string());
  EXPECT_EQ(e.List().size(), 2u);  // the env entry stays
}

// A one-shot PostgreSQL impostor that asks for a cleartext password and
// records what the client sends, then refuses the login.
class PasswordTrap {
 public:
  PasswordTrap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PasswordTrap() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port = 0;
  std::mutex mu;
  std::vector<std::string> passwords;
  std::vector<std::string> startups;  // raw startup packets, after the length

 private:
  static bool ReadN(int fd, char* p, size_t n) {
    while (n) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char len[4];
      if (ReadN(c, len, 4)) {
        uint32_t n;
        std::memcpy(&n, len, 4);
        n = ntohl(n);
        std::string startup(n - 4, '\0');
        if (ReadN(c, startup.data(), startup.size())) {
          {
            std::lock_guard lk(mu);
            startups.push_back(startup);
          }
          const char auth[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};  // cleartext password, please
          ::send(c, auth, sizeof auth, MSG_NOSIGNAL);
          char head[5];
          if (ReadN(c, head, 5) && head[0] == 'p') {
            uint32_t m;
            std::memcpy(&m, head + 1, 4);
            m = ntohl(m);
            std::string pw(m - 4, '\0');
            if (ReadN(c, pw.data(), pw.size())) {
              std::lock_guard lk(mu);
              passwords.push_back(pw.c_str());
            }
          }
          std::string err = std::string("SFATAL") + '\0' + "C28P01" + '\0' + "Mno" + '\0' + '\0';
          uint32_t el = htonl(static_cast<uint32_t>(err.size() + 4));
          std::string msg = "E" + std::string(reinterpret_cast<char*>(&el), 4) + err;
          ::send(c, msg.data(), msg.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Connections, TestLendsStoredSecretsOnlyToTheSameTarget) {
  PasswordTrap stored, other;
  ConnEnv e;
  auto saved = e.Save(json::object{{"name", "t"},          {"host", "127.0.0.1"}, {"port", stored.port},
                                   {"database", "d"},      {"user", "u"},         {"password", "s3cret"},
                                   {"sslMode", "disable"}});
  std::string id(saved.at("id").as_string());
  // The editor tests its unchanged target without the secret: it is lent.
  auto same = json::object{{"id", id},          {"host", "127.0.0.1"}, {"port", stored.port},
                           {"database", "d"},   {"user", "u"},         {"sslMode", "disable"}};
  auto res = e.Post("/api/connections/test", json::serialize(same));
  EXPECT_EQ(res.status, 502);
  {
    std::lock_guard lk(stored.mu);
    EXPECT_EQ(stored.passwords, (std::vector<std::string>{"s3cret"}));
  }
  // Another database on the same server as the same user is the same
  // destination for the password.
  auto otherDB = same;
  otherDB["database"] = "elsewhere";
  res = e.Post("/api/connections/test", json::serialize(otherDB));
  EXPECT_EQ(res.status, 502);
  {
    std::lock_guard lk(stored.mu);
    EXPECT_EQ(stored.passwords, (std::vector<std::string>{"s3cret", "s3cret"}));
  }
  // Pointed elsewhere, the stored password must not follow.
  auto moved = same;
  moved["port"] = other.port;
  res = e.Post("/api/connections/test", json::serialize(moved));
  EXPECT_EQ(res.status, 502);
  {
    std::lock_guard lk(other.mu);
    for (const auto& pw : other.passwords) EXPECT_NE(pw, "s3cret");
  }
  // The failure is recorded under the tested target's identity.
  auto stats = e.store->ConnStatsAll();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->size(), 3u);
}

TEST(Connections, ATestOfAReadOnlyConnectionSendsNoReadOnlyParameter) {
  PasswordTrap trap;
  ConnEnv e;
  auto c = json::object{{"name", "ro"},         {"host", "127.0.0.1"}, {"port", trap.port},
                        {"database", "d"},      {"user", "u"},         {"password", "pw"},
                        {"sslMode", "disable"}, {"readOnly", true}};
  auto res = e.Post("/api/connections/test", json::serialize(c));
  EXPECT_EQ(res.status, 502);
  std::lock_guard lk(trap.mu);
  ASSERT_EQ(trap.startups.size(), 1u);
  EXPECT_NE(trap.startups[0].find("user"), std::string::npos);
  EXPECT_EQ(trap.startups[0].find("default_transaction_read_only"), std::string::npos);
}

// The command line's connection and a saved one with the same address are
// two entries: a failed test from the new connection's form marks neither,
// saving the form renames neither the other entry nor its history, and a
// failed test of one marks only that one.
TEST(Connections, EntriesOfTheSameAddressKeepTheirOwnNameAndState) {
  int port;
  {
    // A port on loopback with nothing listening: every connect is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  config::Connection env;
  env.Host = "127.0.0.1";
  env.Port = port;
  env.Database = "d";
  env.User = "u";
  ConnEnv e(env);
  auto entry = [&](const std::string& id) {
    for (const auto& v : e.List())
      if (v.at("id").as_string() == id) return v.as_object();
    ADD_FAILURE() << "no entry " << id;
    return json::object{};
  };
  auto form = json::object{{"host", "127.0.0.1"}, {"port", port}, {"database", "d"}, {"user", "u"}};

  // A test from the new connection's form fails: the env entry is untouched.
  EXPECT_EQ(e.Post("/api/connections/test", json::serialize(form)).status, 502);
  EXPECT_FALSE(entry("env").contains("lastFailed"));

  // Saved under a name of its own: the env entry keeps its name, and the
  // form's test counts for the connection it saved.
  auto named = form;
  named["name"] = "mine";
  auto saved = e.Save(named);
  const std::string id(saved.at("id").as_string());
  EXPECT_EQ(entry(id).at("failCount").as_int64(), 1);
  EXPECT_EQ(entry("env").at("name").as_string(), "d (env)");
  EXPECT_EQ(entry(id).at("name").as_string(), "mine");
  EXPECT_EQ(entry("env").at("identity"), entry(id).at("identity"));

  // The env entry renamed: the saved one keeps its name.
  auto meta = json::object{{"identity", entry("env").at("identity")}, {"id", "env"}, {"name", "from the shell"}, {"description", ""}};
  EXPECT_EQ(e.Post("/api/connections/meta", json::serialize(meta)).status, 200);
  EXPECT_EQ(entry("env").at("name").as_string(), "from the shell");
  EXPECT_EQ(entry(id).at("name").as_string(), "mine");

  // A failed test of the saved one marks it alone, and one of the env entry
  // marks that one alone.
  auto own = form;
  own["id"] = id;
  EXPECT_EQ(e.Post("/api/connections/test", json::serialize(own)).status, 502);
  EXPECT_TRUE(entry(id).contains("lastFailed"));
  EXPECT_FALSE(entry("env").contains("lastFailed"));
  auto ofEnv = form;
  ofEnv["id"] = "env";
  EXPECT_EQ(e.Post("/api/connections/test", json::serialize(ofEnv)).status, 502);
  EXPECT_EQ(entry("env").at("failCount").as_int64(), 1);
  EXPECT_EQ(entry(id).at("failCount").as_int64(), 2);
}

TEST(Connections, TestAgainstTheCluster) {
  QUELT_REQUIRE_PG();
  ConnEnv e;
  auto c = PgJSON("x");
  c["port"] = TestPg().Port;
  auto res = e.Post("/api/connections/test", json::serialize(c));
  ASSERT_EQ(res.status, 200) << res.body;
  auto o = J(res.body).as_object();
  EXPECT_NE(std::string(o.at("serverVersion").as_string()).find("PostgreSQL"), std::string::npos);
  EXPECT_EQ(o.at("connectCount").as_int64(), 1);
  EXPECT_TRUE(o.contains("lastConnected"));
}

TEST(Connections, DiscoveredSessionsCloseWhenTheirSourceChanges) {
  QUELT_REQUIRE_PG();
  auto pg = TestPg();
  std::string url = fmt::format("postgres://{}@{}:{}/{}?sslmode=disable", pg.User, pg.Host, pg.Port, pg.Database);
  ConnEnv e(std::nullopt, [&](server::Options& o) { WriteText(o.Workspace + "/.env", "DATABASE_URL=" + url + "\n"); });
  auto list = e.List();
  ASSERT_EQ(list.size(), 1u);
  std::string disc(list[0].at("id").as_string());
  std::string sid = e.Session(disc);
  EXPECT_TRUE(e.List()[0].at("connected").as_bool());
  // An unchanged source keeps the session.
  e.List();
  EXPECT_TRUE(e.Live(sid));
  // A password added in the file changes the connection: its sessions close.
  std::string withPw = fmt::format("postgres://{}:pw@{}:{}/{}?sslmode=disable", pg.User, pg.Host, pg.Port, pg.Database);
  WriteText(e.workspace + "/.env", "DATABASE_URL=" + withPw + "\n# changed\n");
  list = e.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id").as_string(), disc);
  EXPECT_FALSE(e.Live(sid));
  // The file gone, the entry goes.
  sid = e.Session(disc);
  std::filesystem::remove(e.workspace + "/.env");
  EXPECT_TRUE(e.List().empty());
  EXPECT_FALSE(e.Live(sid));
}

TEST(Connections, AStaleScanIsNotInstalled) {
  server::Ephemerals eph;
  server::EphemeralConn d;
  d.conn.ID = "disc:.env/A";
  d.origin = "discovered";
  uint64_t before = eph.Generation();
  eph.BumpGeneration();  // a workspace switch while the scan ran
  EXPECT_TRUE(eph.SetDiscovered({d}, before).empty());
  EXPECT_TRUE(eph.List().empty());
  eph.SetDiscovered({d}, eph.Generation());
  EXPECT_EQ(eph.List().size(), 1u);
  // Gone and changed entries are reported; env entries are never touched.
  server::EphemeralConn env;
  env.conn.ID = "env";
  env.origin = "env";
  eph.AddEnv(env);
  auto changed = d;
  changed.conn.Password = "new";
  EXPECT_EQ(eph.SetDiscovered({changed}), (std::vector<std::string>{"disc:.env/A"}));
  EXPECT_EQ(eph.SetDiscovered({changed}), std::vector<std::string>{});
  EXPECT_EQ(eph.SetDiscovered({}), (std::vector<std::string>{"disc:.env/A"}));
  ASSERT_EQ(eph.List().size(), 1u);
  EXPECT_EQ(eph.List()[0].conn.ID, "env");
}

TEST(Connections, RememberedWorkspaceConnection) {
  ConnEnv e;
  EXPECT_EQ(e.Post("/api/workspace/connection", R"({"ref":"env"})").status, 200);
  EXPECT_EQ(J(e.Get("/api/meta").body).at("dirConnection").as_string(), "env");
  ServerEnv none(false);
  auto res = none.Post("/api/workspace/connection", R"({"ref":"env"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(J(res.body).at("error").as_string(), "no workspace directory");
}

}  // namespace
}  // namespace quelt::testing

namespace quelt::testing {
namespace {

TEST(Connections, ASaveNeverReplacesAnotherConnectionWithTheSameTarget) {
  ConnEnv e;
  auto first = e.Save(json::object{{"name", "first"}, {"host", "h"}, {"database", "d"}, {"user", "u"}, {"password", "pw1"}});
  std::string id(first.at("id").as_string());
  auto other = e.Save(json::object{{"name", "other"}, {"host", "h"}, {"database", "d2"}, {"user", "u"}});
  const std::string msg = "a saved connection to the same server, database and user already exists: first";
  struct Case {
    std::string what;
    json::object body;
  };
  const std::vector<Case> cases = {
      {"a new one, read-only, another password",
       {{"name", "second"}, {"host", "h"}, {"database", "d"}, {"user", "u"}, {"password", "pw2"}, {"readOnly", true}}},
      {"port 0 is 5432", {{"name", "second"}, {"host", "h"}, {"port", 0}, {"database", "d"}, {"user", "u"}}},
      {"another saved one edited onto it",
       {{"id", other.at("id")}, {"name", "other"}, {"host", "h"}, {"database", "d"}, {"user", "u"}}},
  };
  for (const auto& c : cases) {
    auto res = e.Post("/api/connections", json::serialize(c.body));
    EXPECT_EQ(res.status, 409) << c.what << ": " << res.body;
    EXPECT_EQ(J(res.body).at("error").as_string(), msg) << c.what;
  }
  auto stored = e.store->Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "first");
  EXPECT_EQ(stored->Password, "pw1");
  EXPECT_FALSE(stored->ReadOnly);
  EXPECT_TRUE(e.store->Get(std::string(other.at("id").as_string())));
  EXPECT_EQ(e.List().size(), 2u);

  // Editing the connection itself still works, secrets kept.
  auto edited = e.Save(json::object{{"id", id}, {"name", "renamed"}, {"host", "h"}, {"database", "d"}, {"user", "u"}, {"readOnly", true}});
  EXPECT_EQ(edited.at("id").as_string(), id);
  stored = e.store->Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "renamed");
  EXPECT_EQ(stored->Password, "pw1");
  EXPECT_TRUE(stored->ReadOnly);
}

TEST(Connections, PromotingOntoASavedConnectionIsRefused) {
  config::Connection env;
  env.Host = "h";
  env.Port = 5432;
  env.Database = "shop";
  env.User = "u";
  env.Password = "env-secret";
  ConnEnv e(env);
  auto saved = e.Save(json::object{{"name", "mine"}, {"host", "h"}, {"database", "shop"}, {"user", "u"}, {"password", "pw"}});
  auto res = e.Post("/api/connections/env/promote", "");
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(J(res.body).at("error").as_string(),
            "a saved connection to the same server, database and user already exists: mine");
  auto stored = e.store->Get(std::string(saved.at("id").as_string()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Password, "pw");
}

}  // namespace
}  // namespace quelt::testing
