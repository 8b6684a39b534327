// The page's first requests while the desktop keyring waits for its prompt:
// what the page draws itself from answers at once, only what the vault
// holds waits for the key.
#include <filesystem>
#include <future>

#include "fixture.h"
#include "unit/secrets/fixture.h"

namespace quelt::testing {
namespace {

class KeyringWait : public SecretsTest {
 protected:
  void Open() { WriteText(tmp / "gate", ""); }
  void Close() { std::filesystem::remove(tmp / "gate"); }

  // A vault sealed with a key in the (fake) Secret Service, holding the
  // connection "kept" (its id in id), remembered for the workspace when asked.
  void SaveKept(std::string& id, bool remember) {
    auto kr = secrets::DefaultKeyring();
    ASSERT_TRUE(kr) << kr.error().Message();
    auto st = config::NewStore(tmp / "global", *kr);
    ASSERT_TRUE(st) << st.error().Message();
    config::Connection c;
    c.Name = "kept";
    c.Host = "127.0.0.1";
    c.Password = "secret";  // a secret: the vault is sealed
    auto saved = (*st)->Save(c);
    ASSERT_TRUE(saved) << saved.error().Message();
    id = saved->ID;
    if (remember) {
      ASSERT_TRUE((*st)->RememberDirConnection(tmp / "ws", id));
    }
  }

  // A store over the default keyring (the fake Secret Service) and a server
  // on it with a workspace.
  void Start(std::shared_ptr<config::Store>& store, std::shared_ptr<server::Server>& srv, int& port,
             std::optional<config::Connection> envConn = std::nullopt) {
    auto kr = secrets::DefaultKeyring();
    ASSERT_TRUE(kr) << kr.error().Message();
    auto st = config::NewStore(tmp / "global", *kr);
    ASSERT_TRUE(st) << st.error().Message();
    store = std::move(*st);
    server::Options o;
    o.Host = "127.0.0.1";
    o.Port = 0;
    o.Store = store;
    o.Engine = std::make_shared<db::Engine>(false);
    o.Version = "v0.0.0-test";
    o.Workspace = tmp / "ws";
    o.LocalDir = tmp / "ws/.quelt";
    o.GlobalDir = tmp / "global";
    o.EnvConnection = std::move(envConn);
    srv = server::New(o);
    auto started = srv->Start();
    ASSERT_TRUE(started) << started.error().Message();
    port = std::atoi(started->url.substr(started->url.rfind(':') + 1).c_str());
  }
};

TEST_F(KeyringWait, MetaAnswersWhileTheKeyringWaits) {
  InstallFakeSecretTool();
  std::filesystem::create_directories(tmp / "ws");
  env.Set("FAKE_LOOKUP_GATE", tmp / "gate");
  // A vault sealed with a key in the (fake) Secret Service, and the
  // workspace's remembered connection.
  Open();
  std::string id;
  ASSERT_NO_FATAL_FAILURE(SaveKept(id, /*remember=*/true));

  // A new process: the keyring's first use (the listing's) now waits.
  Close();
  std::shared_ptr<config::Store> store;
  std::shared_ptr<server::Server> srv;
  int port = 0;
  Start(store, srv, port);
  const std::string before = Calls();
  auto list = std::async(std::launch::async, [&] { return Fetch(port, "GET", "/api/connections"); });
  for (int i = 0; i < 6000 && Calls() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(Calls(), before) << "the listing never asked the keyring";

  auto meta = std::async(std::launch::async, [&] { return Fetch(port, "GET", "/api/meta"); });
  // Generous: an answer that waits for the keyring never comes while the
  // gate is shut.
  const bool answered = meta.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool listWaited = list.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  Open();
  ASSERT_TRUE(answered) << "/api/meta waited for the keyring";
  EXPECT_TRUE(listWaited);
  auto m = J(meta.get().body).as_object();
  EXPECT_EQ(m.at("dirConnection").as_string(), id);
  EXPECT_EQ(m.at("keySource").as_string(), "");  // not known before the keyring answers
  EXPECT_EQ(m.at("vaultPath").as_string(), tmp / "global/vault.json");

  auto listed = list.get();
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"kept\""), std::string::npos) << listed.body;
  m = J(Fetch(port, "GET", "/api/meta").body).as_object();
  EXPECT_EQ(m.at("keySource").as_string(), std::string("secret-service:") + secrets::kSecretService);

  srv->Shutdown(std::chrono::milliseconds(0));
  srv->WaitRequests(std::chrono::seconds(5));
}

// A keyring that stays locked: the listing fails and says why, and its
// error still carries the connections that need no vault; once the keyring
// opens, the next listing has the saved ones again.
TEST_F(KeyringWait, ALockedKeyringStillListsTheCommandLineConnection) {
  InstallFakeSecretTool();
  std::filesystem::create_directories(tmp / "ws");
  std::string id;
  ASSERT_NO_FATAL_FAILURE(SaveKept(id, /*remember=*/false));
  env.Set("FAKE_LOCKED", "1");
  config::Connection cli;
  cli.ID = "env";
  cli.Name = "from the command line";
  cli.Host = "127.0.0.1";
  cli.Port = 5432;
  cli.Database = "db";
  cli.User = "u";
  std::shared_ptr<config::Store> store;
  std::shared_ptr<server::Server> srv;
  int port = 0;
  Start(store, srv, port, cli);

  auto locked = Fetch(port, "GET", "/api/connections");
  EXPECT_EQ(locked.status, 500);
  auto o = J(locked.body).as_object();
  EXPECT_EQ(o.at("code").as_string(), "saved_unavailable");
  EXPECT_NE(std::string(o.at("error").as_string()).find("not unlocked"), std::string::npos) << locked.body;
  auto conns = o.at("connections").as_array();
  ASSERT_EQ(conns.size(), 1u) << locked.body;
  EXPECT_EQ(conns[0].at("id").as_string(), "env");
  EXPECT_EQ(locked.body.find("\"kept\""), std::string::npos);

  env.Set("FAKE_LOCKED", std::nullopt);
  auto open = Fetch(port, "GET", "/api/connections");
  EXPECT_EQ(open.status, 200);
  EXPECT_NE(open.body.find("\"kept\""), std::string::npos) << open.body;
  EXPECT_NE(open.body.find("\"env\""), std::string::npos) << open.body;

  srv->Shutdown(std::chrono::milliseconds(0));
  srv->WaitRequests(std::chrono::seconds(5));
}

}  // namespace
}  // namespace quelt::testing
