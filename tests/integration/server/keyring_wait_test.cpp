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

  // A store over the default keyring (the fake Secret Service) and a server
  // on it with a workspace.
  void Start(std::shared_ptr<config::Store>& store, std::shared_ptr<server::Server>& srv, int& port) {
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
  {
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
    ASSERT_TRUE((*st)->RememberDirConnection(tmp / "ws", id));
  }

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

}  // namespace
}  // namespace quelt::testing
