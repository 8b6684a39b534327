// The client tools through a dedicated SSH tunnel: they connect to a fresh
// loopback port that closes once they have ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../ssh/sshd.h"
#include "base/context.h"
#include "db/session/engine.h"
#include "db/dump/export.h"
#include "db/dump/import.h"
#include "db/dump/tools.h"
#include "fixture.h"

namespace quelt::db {
namespace {

using quelt::testing::ScopedEnv;
using quelt::testing::Sshd;
using quelt::testing::TempDir;
using testing::Databases;
using testing::Sql;

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(ToolsOverSsh, DumpAndRestoreThroughADedicatedTunnel) {
  QUELT_REQUIRE_PG();
  if (DetectTools().pgDump.empty() || DetectTools().pgRestore.empty()) GTEST_SKIP() << "client tools missing";
  std::string why;
  auto sshd = Sshd::Start(&why);
  if (!sshd) GTEST_SKIP() << why;
  std::string home = sshd->Home();
  ScopedEnv env("HOME", &home);
  sshd->WriteKnownHosts(sshd->KnownHostsLine() + "\n");

  Databases dbs;
  auto src = dbs.Create("sshsrc");
  ASSERT_EQ(Sql(src, "create table t (a int, b text); insert into t select g, 'r' || g from generate_series(1, 1000) g"),
            "");
  auto dst = dbs.Create("sshdst");
  auto via = [&](const config::Connection& db) {
    auto c = sshd->Tunneled("ssh-" + db.Database);
    c.Database = db.Database;
    return c;
  };

  // The endpoint: the database's own name for the URI, the loopback
  // forwarder for the socket; closed, the port no longer answers.
  auto ep = OpenToolEndpoint(base::Context(), via(src));
  ASSERT_TRUE(ep) << ep.error().Message();
  EXPECT_EQ(ep->host, src.Host);
  EXPECT_EQ(ep->hostaddr, "127.0.0.1");
  EXPECT_NE(ep->port, src.Port);
  EXPECT_TRUE(PortOpen(ep->port));
  ep->close();
  EXPECT_FALSE(PortOpen(ep->port));

  Engine engine;
  TempDir dir;
  auto st = Export(engine, base::Context(), dir / "t.dump", "custom", false, false, via(src));
  ASSERT_TRUE(st) << st.error().Message();
  st = Import(engine, base::Context(), dir / "t.dump", via(dst));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Sql(dst, "select count(*) || ':' || sum(a) from t"), "1000:500500");

  // An SSH login that fails stops before the tool starts.
  auto bad = via(src);
  bad.SSHKeyFile = sshd->OtherKey();
  st = Export(engine, base::Context(), dir / "u.dump", "custom", false, false, bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("ssh"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace quelt::db
