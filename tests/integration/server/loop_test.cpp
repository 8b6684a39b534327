// The event loop under the API: a complete request still runs when its
// client leaves at once, other accounts' floods cost the user nothing,
// connections past the bound hear 503, and requests the server cannot
// meet (long targets, unknown expectations, unsendable headers) get one
// clear answer while the server serves on.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "pgenv.h"
#include "server/http/http_server.h"
#include "server/http/respond.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

// Backends of the test cluster with this pid (0 or 1).
int BackendsWithPid(int64_t pid) {
  auto c = TestPg();
  std::string info = fmt::format("host={} port={} user={} dbname={}", c.Host, c.Port, c.User, c.Database);
  PGconn* pc = PQconnectdb(info.c_str());
  if (PQstatus(pc) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(pc);
    PQfinish(pc);
    return -1;
  }
  std::string sql = fmt::format("select count(*) from pg_stat_activity where pid = {}", pid);
  PGresult* r = PQexec(pc, sql.c_str());
  int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  PQfinish(pc);
  return n;
}

TEST(Loop, ADeleteWhoseClientClosesAtOnceStillClosesTheSessionAndItsBackend) {
  PgEnv env;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto created = env.Post("/api/sessions", R"({"connectionId":"env","owner":"tab","label":"q.sql"})");
    ASSERT_EQ(created.status, 200) << created.body;
    auto o = J(created.body).as_object();
    std::string sid(o.at("sessionId").as_string());
    int64_t pid = o.at("backendPid").to_number<int64_t>();
    ASSERT_EQ(BackendsWithPid(pid), 1);
    {
      // A connection already in use, then the delete, and the client is
      // gone before any answer can arrive.
      HttpConn c(env.port);
      c.Send(RequestText("GET", "/api/meta", "127.0.0.1"));
      ASSERT_EQ(c.Read().status, 200);
      c.Send(RequestText("DELETE", "/api/sessions/" + sid, "127.0.0.1"));
    }
    // The session ends, and so does its backend (bounded by tries, each
    // with a generous wait).
    bool dead = false;
    for (int i = 0; i < 200 && !dead; ++i) {
      auto ka = env.Post("/api/sessions/keepalive", json::serialize(json::object{{"ids", json::array{json::string(sid)}}}));
      dead = ka.status == 200 && J(ka.body).at("dead").as_array().size() == 1;
      if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(dead);
    int backends = 1;
    for (int i = 0; i < 200 && backends != 0; ++i) {
      backends = BackendsWithPid(pid);
      if (backends != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(backends, 0);
  }
}

// A client may shut its sending side once its request is out (nc -N,
// socat, some proxies): it still waits for the answer, and gets it whole.
TEST(Loop, AHalfClosedClientStillGetsItsAnswer) {
  PgEnv env;
  std::string sid = env.Create();
  ASSERT_FALSE(sid.empty());
  HttpConn c(env.port);
  c.Send(RequestText("POST", "/api/sessions/" + sid + "/query", "127.0.0.1", {},
                     R"({"sql":"select pg_sleep(0.5), 7 as n"})"));
  c.ShutdownWrite();
  auto res = c.Read(false, 30000);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body.find("query canceled"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("7")"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("type":"done")"), std::string::npos) << res.body;
}

// A body longer than any route reads is refused from the header, whether
// or not the client waits for "100 Continue": it hears 413, not a broken
// connection after the server has read its fill.
TEST(Loop, AnOversizedBodyIsRefusedFromItsHeader) {
  ServerEnv env;
  HttpConn c(env.port);
  c.Send("POST /api/sessions/keepalive HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108865\r\n\r\n" +
         std::string(1 << 20, 'x'));
  std::string raw = c.ReadRaw(30000, "\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 413 ", 0), 0u) << raw.substr(0, 200);
  EXPECT_TRUE(c.WaitClosed(30000));
  EXPECT_EQ(env.Get("/api/meta").status, 200);
}

// A stream whose client stops reading (and never closes): a cancel, and a
// close of the session, end the run all the same, so that the session's
// next run and the close itself are not held up by that client.
TEST(Loop, CancelAndCloseEndAStreamWhoseReaderStalled) {
  PgEnv env;
  std::string sid = env.Create();
  ASSERT_FALSE(sid.empty());
  // Far more inline rows than the sockets hold.
  std::string big = json::serialize(json::object{
      {"sql", "select repeat('x', 4000) from generate_series(1, 10000)"},
      {"spool", json::object{{"firstWindow", 10000}}}});
  auto stall = [&](HttpConn& c) {
    c.Send(RequestText("POST", "/api/sessions/" + sid + "/query", "127.0.0.1", {}, big));
    ASSERT_EQ(c.ReadHead(30000).status, 200);
    // Running, and left so: the client reads nothing more.
    for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  HttpConn first(env.port);
  stall(first);
  auto cancel = env.Post("/api/sessions/" + sid + "/cancel", "");
  ASSERT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\"canceled\":true}\n");
  auto next = env.Query(sid, "select 1 as one");
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(next.records.back().at("type").as_string(), "done");

  HttpConn second(env.port);
  stall(second);
  auto del = env.Delete("/api/sessions/" + sid);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
}

TEST(Loop, LongTargetsAre414AndARedirectEchoesAShortQueryWhole) {
  ServerEnv env;
  auto longOne = env.Get("/index.html?" + std::string(70000, 'a'));
  EXPECT_EQ(longOne.status, 414);
  auto shortOne = env.Get("/index.html?" + std::string(20000, 'b'));
  EXPECT_EQ(shortOne.status, 301);
  EXPECT_EQ(shortOne.Header("Location"), "/?" + std::string(20000, 'b'));
  EXPECT_EQ(env.Get("/api/meta").status, 200);
}

// An HTTPServer on a free port around one handler.
struct Bare {
  std::unique_ptr<server::HTTPServer> http;
  int port = 0;
  explicit Bare(server::Handler h, size_t maxConnections = 0) {
    server::HTTPServerOptions o;
    o.maxConnections = maxConnections;
    http = std::make_unique<server::HTTPServer>(std::move(h), o);
    auto l = server::ListenTCP("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().Message());
    port = std::atoi(l->addr.substr(l->addr.rfind(':') + 1).c_str());
    http->Serve(*l, std::make_shared<server::ServeChannel>());
  }
  ~Bare() {
    http->Shutdown(std::chrono::milliseconds(0));
    http->WaitConnections(std::chrono::seconds(5));
  }
};

TEST(Loop, AHeaderThatCannotBeSentIsOneAnswerAndTheServerServesOn) {
  Bare b([](server::ResponseWriter& w, server::Request& r) {
    if (r.path == "/huge") w.Header().Set("X-Echo", std::string(70000, 'x'));
    if (r.path == "/split") w.Header().Set("X-Echo", "a\r\nSet-Cookie: evil=1");
    if (r.path == "/huge-stream") {
      w.Header().Set("X-Echo", std::string(70000, 'x'));
      server::NDJSONWriter nd(w);
      (void)nd.Emit(json::object{{"i", 1}});
      return;
    }
    server::WriteJSON(w, 200, json::object{{"ok", true}});
  });
  for (std::string path : {"/huge", "/split", "/huge-stream"}) {
    SCOPED_TRACE(path);
    HttpConn c(b.port);
    c.Send(RequestText("GET", path, "127.0.0.1"));
    auto res = c.Read();
    EXPECT_EQ(res.status, 500);
    EXPECT_FALSE(res.Has("X-Echo"));
    EXPECT_FALSE(res.Has("Set-Cookie"));
    EXPECT_TRUE(c.WaitClosed(5000));
    EXPECT_EQ(Fetch(b.port, "GET", "/fine").status, 200);
  }
}

TEST(Loop, EveryExpectFieldIsChecked) {
  ServerEnv env;
  struct Case {
    std::string name;
    std::vector<std::string> expect;
    std::string length;
    std::string answer;  // the status line's start
  };
  const Case cases[] = {
      {"unknown then continue, huge body", {"Expect: foo", "Expect: 100-continue"}, "67108865", "HTTP/1.1 417 "},
      {"continue then unknown", {"Expect: 100-continue", "Expect: foo"}, "10", "HTTP/1.1 417 "},
      {"unknown alone", {"Expect: something-else"}, "2", "HTTP/1.1 417 "},
      {"continue twice, huge body", {"Expect: 100-continue", "Expect: 100-Continue"}, "67108865", "HTTP/1.1 413 "},
      {"continue, small body", {"Expect: 100-continue"}, "2", "HTTP/1.1 100 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(env.port);
    std::string head = "POST /api/sessions/keepalive HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& e : c.expect) head += e + "\r\n";
    head += "Content-Length: " + c.length + "\r\n\r\n";
    conn.Send(head);
    std::string raw = conn.ReadRaw(15000, "\r\n\r\n");
    EXPECT_EQ(raw.rfind(c.answer, 0), 0u) << raw;
    EXPECT_EQ(env.Get("/api/meta").status, 200);
  }
}

TEST(Loop, ConnectionsPastTheBoundHear503UntilOneEnds) {
  Bare b([](server::ResponseWriter& w, server::Request&) { server::WriteJSON(w, 200, json::object{{"ok", true}}); },
         2);
  auto a = std::make_unique<HttpConn>(b.port);
  HttpConn c2(b.port);
  a->Send(RequestText("GET", "/", "127.0.0.1"));
  ASSERT_EQ(a->Read().status, 200);
  c2.Send(RequestText("GET", "/", "127.0.0.1"));
  ASSERT_EQ(c2.Read().status, 200);
  auto over = Fetch(b.port, "GET", "/");
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body, "too many connections; try again later\n");
  a.reset();
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    status = Fetch(b.port, "GET", "/").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(status, 200);
}

// Holds many connections open from the account `nobody` and opens new ones
// as fast as it can, for a fixed number of connections.
const char* kFlood = R"PY(
import socket, sys
port, total = int(sys.argv[1]), int(sys.argv[2])
held = []
for i in range(total):
    try:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/connections HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        held.append(s)
    except OSError:
        pass
    if len(held) > 200:
        for h in held:
            h.close()
        held = []
print("done")
)PY";

TEST(Loop, AFloodOfRefusedConnectionsLeavesTheUsersRequestsServed) {
  const char* python = "/usr/bin/python3";
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another account needs root";
  if (!std::filesystem::exists(python) || base::LookPath("runuser").empty())
    GTEST_SKIP() << "needs runuser and /usr/bin/python3";
  base::SpawnOptions probe;
  probe.program = "runuser";
  probe.args = {"-u", "nobody", "--", python, "-c", "pass"};
  probe.dir = "/";
  auto pr = base::Run(probe);
  if (!pr || pr->status != 0) GTEST_SKIP() << "cannot run a program as nobody here";

  ServerEnv env;
  ASSERT_EQ(env.url.find("token"), std::string::npos) << "the owner lookup does not work here: " << env.url;
  std::atomic<int> floodsDone{0};
  std::vector<std::thread> floods;
  for (int i = 0; i < 4; ++i)
    floods.emplace_back([&] {
      base::SpawnOptions o;
      o.program = "runuser";
      o.args = {"-u", "nobody", "--", python, "-c", kFlood, std::to_string(env.port), "3000"};
      o.dir = "/";
      auto r = base::Run(o);
      EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().Message());
      ++floodsDone;
    });
  // The user's own requests, while the floods run and after: every one is
  // answered, and in full.
  int served = 0, asked = 0;
  while (asked < 400 && (floodsDone < 4 || asked < 40)) {
    ++asked;
    auto res = env.Get("/api/connections");
    if (res.status == 200 && res.body.rfind("[", 0) == 0) ++served;
    else ADD_FAILURE() << "request " << asked << ": " << res.status << " " << res.body;
  }
  for (auto& t : floods) t.join();
  EXPECT_EQ(served, asked);
  EXPECT_GE(asked, 40);
  EXPECT_EQ(env.Get("/api/meta").status, 200);
}

}  // namespace
}  // namespace quelt::testing
