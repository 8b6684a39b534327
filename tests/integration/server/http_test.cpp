// The HTTP mechanics under the API: routing on the raw path, HEAD, the
// fallback to the app page, NDJSON framing and flushing, the header-read
// limit, keep-alive, port fallback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fixture.h"
#include "server/http/http_server.h"
#include "server/http/respond.h"
#include "server/http/router.h"

namespace quelt::testing {
namespace {

using server::HTTPServer;
using server::Request;
using server::ResponseWriter;

// An HTTPServer on a free port around one handler.
struct Bare {
  std::unique_ptr<HTTPServer> http;
  int port = 0;
  // Port 0 lets the system pick a free port, which is read back from the end of the listener's
  // address. Serve has to return while the server runs on, because the test sends its requests
  // from the same thread afterwards.
  explicit Bare(server::Handler h, std::chrono::milliseconds headerTimeout = std::chrono::seconds(10)) {
    server::HTTPServerOptions o;
    o.headerTimeout = headerTimeout;
    http = std::make_unique<HTTPServer>(std::move(h), o);
    auto l = server::ListenTCP("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().Message());
    port = std::atoi(l->addr.substr(l->addr.rfind(':') + 1).c_str());
    http->Serve(*l, std::make_shared<server::ServeChannel>());
  }
  // Handlers often capture locals of the test by reference. Those locals are declared before the
  // Bare object and so outlive it; the wait here gives the handlers time to finish before they go.
  ~Bare() {
    http->Shutdown(std::chrono::milliseconds(0));
    http->WaitConnections(std::chrono::seconds(5));
  }
};

// Drives the router directly, without a socket. Each handler records its name in hit and its
// decoded values in id and rid, so a case shows both which route won and what it received.
TEST(Router, PathValuesAreOneRawSegmentUsedDecoded) {
  server::Router rt;
  std::string hit, id, rid;
  rt.Handle("DELETE /api/connections/{id}", [&](ResponseWriter&, Request& r) {
    hit = "delete";
    id = r.PathValue("id");
  });
  rt.Handle("POST /api/connections/meta", [&](ResponseWriter&, Request&) { hit = "meta"; });
  rt.Handle("POST /api/connections/{id}/promote", [&](ResponseWriter&, Request& r) {
    hit = "promote";
    id = r.PathValue("id");
  });
  rt.Handle("GET /api/sessions/{sid}/results/{rid}/rows", [&](ResponseWriter&, Request& r) {
    hit = "rows";
    id = r.PathValue("sid");
    rid = r.PathValue("rid");
  });
  rt.Handle("/", [&](ResponseWriter&, Request&) { hit = "ui"; });

  struct Case {
    std::string method, path, hit, id;
  };
  // The path is split at '/' before it is decoded. "disc%3A.env%2FDATABASE_URL" is therefore one
  // segment and arrives as "disc:.env/DATABASE_URL", while a bare '/' makes two segments that no
  // DELETE route matches. A broken escape such as "%zz" matches no {id} either and falls through
  // to "/".
  const Case cases[] = {
      {"DELETE", "/api/connections/disc%3A.env%2FDATABASE_URL", "delete", "disc:.env/DATABASE_URL"},
      {"DELETE", "/api/connections/disc:.env%2Fa%20b", "delete", "disc:.env/a b"},
      {"POST", "/api/connections/disc%3Acompose.yaml%2Fdb/promote", "promote", "disc:compose.yaml/db"},
      {"POST", "/api/connections/meta", "meta", ""},                // literal beats {id}
      {"POST", "/api/connections/meta/promote", "promote", "meta"},
      {"DELETE", "/api/connections/disc:.env/DATABASE_URL", "ui", ""},  // an unencoded '/' splits
      {"DELETE", "/api/connections/", "ui", ""},                     // a value is never empty
      {"GET", "/api/connections/x", "ui", ""},                       // wrong method: the app page
      {"HEAD", "/api/sessions/s1/results/r%2F2/rows", "rows", "s1"},  // GET routes answer HEAD
      {"PUT", "/api/connections/meta", "ui", ""},
      {"DELETE", "/api/connections/bad%zz", "ui", ""},
  };
  for (const auto& c : cases) {
    hit.clear();
    id.clear();
    Request r;
    r.method = c.method;
    r.path = c.path;
    // The handlers above write nothing, so this writer only has to satisfy the interface and
    // discards whatever it is given.
    struct NullW : ResponseWriter {
      server::Headers h;
      server::Headers& Header() override { return h; }
      void WriteHeader(int) override {}
      base::Status Write(std::string_view) override { return {}; }
      base::Status Flush() override { return {}; }
      bool HeaderSent() const override { return false; }
    } w;
    rt.Serve(w, r);
    EXPECT_EQ(hit, c.hit) << c.method << " " << c.path;
    EXPECT_EQ(id, c.id) << c.method << " " << c.path;
  }
  // rid is not cleared between cases. The HEAD case is the only one that reaches the rows route,
  // so its value "r/2" is still here after the loop.
  EXPECT_EQ(rid, "r/2");
}

// Covers unknown paths as well as known paths with a method they have no route for, such as GET on
// the keepalive route. Both get status 200 and the page, not 404 or 405, so a client cannot tell a
// mistyped API path by its status.
TEST(Http, UnmatchedPathsAndMethodsAnswerTheAppPage) {
  ServerEnv env;
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/does-not-exist"},
           {"GET", "/some/deep/link"},
           {"POST", "/api/nothing/here"},
           {"DELETE", "/api/meta"},
           {"PUT", "/api/connections"},
           {"GET", "/api/sessions/keepalive"},
       }) {
    auto res = Fetch(env.port, method, path);
    EXPECT_EQ(res.status, 200) << method << " " << path;
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8") << method << " " << path;
    EXPECT_NE(res.body.find("<html"), std::string::npos) << method << " " << path;
  }
}

TEST(Http, HeadAnswersGetRoutesWithoutBody) {
  ServerEnv env;
  auto get = env.Get("/api/meta");
  HttpConn c(env.port);
  // Both requests leave in one write, so the GET answer follows the HEAD answer directly on the
  // same connection. Any body sent for HEAD would be taken for the start of the second answer.
  c.Send(RequestText("HEAD", "/api/meta", fmt::format("127.0.0.1:{}", env.port)) +
         RequestText("GET", "/api/meta", fmt::format("127.0.0.1:{}", env.port)));
  auto head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  // HEAD announces the length the GET body would have, although no body follows.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
  // The next answer on the same connection starts right after the header:
  // no stray body bytes were sent for HEAD.
  auto again = c.Read();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, get.body);
}

TEST(Http, BodiesAreReadWhateverTheirContentType) {
  ServerEnv env;
  for (std::string type : {"text/plain;charset=UTF-8", "application/x-www-form-urlencoded", ""}) {
    std::vector<std::string> h;
    if (!type.empty()) h.push_back("Content-Type: " + type);
    // Only the first JSON value of the body counts, so the text after the closing brace does no
    // harm. The id "nope" belongs to no session and comes back as dead.
    auto res = env.Post("/api/sessions/keepalive", R"({"ids":["nope"]} trailing text is ignored)", h);
    EXPECT_EQ(res.status, 200) << type;
    EXPECT_EQ(res.body, "{\"dead\":[\"nope\"]}\n") << type;
  }
  // An empty body is an error, unlike the body "null" below, which is valid JSON and acts like a
  // request without ids.
  auto res = env.Post("/api/sessions/keepalive", "");
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(J(res.body).as_object().contains("error"));
  res = env.Post("/api/sessions/keepalive", R"({"ids":"x"})");
  EXPECT_EQ(res.status, 400);
  res = env.Post("/api/sessions/keepalive", "null");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"dead\":[]}\n");
}

// A route that throws must cost its own request an answer 500, never the
// process; what it threw is logged, secrets masked.
TEST(Http, ARoutesExceptionIsLoggedAndAnswered500) {
  Bare b([](ResponseWriter& w, Request& r) {
    if (r.path == "/std") throw std::runtime_error("boom at postgres://alice:hunter2@db/app");
    // An int carries no message and is not a std::exception, so the server needs a catch-all for
    // it and can log only "unknown exception".
    if (r.path == "/other") throw 42;
    // The flush puts status 200 on the wire before the throw, so the failure can no longer become
    // a 500 and shows only in the log.
    if (r.path == "/late") {
      (void)w.Write("partial");
      (void)w.Flush();
      throw std::logic_error("after the header");
    }
    server::WriteJSON(w, 200, boost::json::object{{"ok", true}});
  });
  ::testing::internal::CaptureStderr();
  auto thrown = Fetch(b.port, "GET", "/std");
  auto other = Fetch(b.port, "POST", "/other");
  auto late = Fetch(b.port, "GET", "/late");
  auto ok = Fetch(b.port, "GET", "/fine");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "internal error\n");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(late.status, 200);  // the status had left already; the stream just ends
  EXPECT_EQ(ok.status, 200);
  // The password in the URL is replaced by "xxxxx" while the user name, host and the rest of the
  // message stay readable.
  EXPECT_NE(log.find("GET /std: boom at postgres://alice:xxxxx@db/app"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /other: unknown exception"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /late: after the header"), std::string::npos) << log;
}

TEST(Http, JSONAnswersEscapeHTMLCharactersAndBrokenUTF8) {
  Bare b([](ResponseWriter& w, Request&) {
    server::WriteJSON(w, 200, boost::json::object{{"s", "<a href=\"x\">&</a>\xff\xe2\x80\xa8"}});
  });
  auto res = Fetch(b.port, "GET", "/");
  EXPECT_EQ(res.body, "{\"s\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\xef\xbf\xbd\\u2028\"}\n");
}

TEST(Ndjson, RecordReachesTheClientBeforeTheHandlerEnds) {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; it is set by the test thread and read by the handler's wait.
  bool clientSaw = false;
  Bare b([&](ResponseWriter& w, Request&) {
    server::NDJSONWriter nd(w);
    ASSERT_TRUE(nd.Emit(boost::json::object{{"type", "start"}, {"n", 1}}));
    std::unique_lock lk(mu);
    // Blocks until the client has read the first line: if the record were
    // buffered, neither side would move and the wait would time out.
    bool ok = cv.wait_for(lk, std::chrono::seconds(10), [&] { return clientSaw; });
    lk.unlock();
    (void)nd.Emit(boost::json::object{{"type", "done"}, {"seen", ok}});
  });
  HttpConn c(b.port);
  c.Send(RequestText("POST", "/stream", fmt::format("127.0.0.1:{}", b.port), {}, "{}"));
  auto head = c.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(head.Header("Cache-Control"), "no-store");
  EXPECT_EQ(head.Header("Transfer-Encoding"), "chunked");
  // The client gives up after 5 seconds, before the handler's 10 second wait ends, so a record
  // held back in a buffer fails here and is not rescued by the handler finishing.
  auto first = c.ReadLine(5000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "{\"type\":\"start\",\"n\":1}");
  {
    // Setting the flag under the lock keeps the change from slipping in between the handler's
    // check of the predicate and its going to sleep, where the notification would be lost.
    std::lock_guard lk(mu);
    clientSaw = true;
  }
  cv.notify_all();
  auto second = c.ReadLine(5000);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "{\"type\":\"done\",\"seen\":true}");
  // Starts as true so that the check below passes only if ReadLine itself reports that the missing
  // line was an end of stream and not a timeout.
  bool timedOut = true;
  EXPECT_FALSE(c.ReadLine(5000, &timedOut));
  EXPECT_FALSE(timedOut);  // the stream ended properly
}

TEST(Ndjson, AFailureBeforeTheFirstRecordIsAnOrdinaryJSONAnswer) {
  Bare b([](ResponseWriter& w, Request& r) {
    server::NDJSONWriter nd(w);
    if (r.path == "/fail-early") {
      // Creating the NDJSONWriter sends nothing; the header goes out with the first Emit. Until
      // then the handler can still choose another status and content type, here 502 with a
      // Content-Length instead of a chunked stream.
      if (!nd.Started()) server::WriteJSON(w, 502, boost::json::object{{"error", "connection refused"}});
      return;
    }
    (void)nd.Emit(boost::json::object{{"type", "start"}});
    (void)nd.Emit(boost::json::object{{"type", "done"}});
  });
  auto res = Fetch(b.port, "POST", "/fail-early", "{}");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
  EXPECT_EQ(res.body, "{\"error\":\"connection refused\"}\n");
  res = Fetch(b.port, "POST", "/ok", "{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"type\":\"start\"}\n{\"type\":\"done\"}\n");
}

TEST(Http, HeaderReadLimitCutsSlowHeadersButNotLongStreams) {
  Bare b(
      [](ResponseWriter& w, Request&) {
        server::NDJSONWriter nd(w);
        // Eight records 100 ms apart take about 800 ms, well over the 300 ms header limit set
        // below.
        for (int i = 0; i < 8; ++i) {
          (void)nd.Emit(boost::json::object{{"i", i}});
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      },
      std::chrono::milliseconds(300));
  // A client that never finishes its header is cut.
  HttpConn slow(b.port);
  // The blank line that would end the header is left out on purpose, so the server keeps waiting
  // for more fields.
  slow.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.WaitClosed(5000));
  // Three seconds is generous for the 300 ms limit but far below the default of 10 seconds in
  // Bare, so a limit that was not passed on would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // A stream that lasts well past the limit runs to its end.
  auto res = Fetch(b.port, "GET", "/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(std::count(res.body.begin(), res.body.end(), '\n'), 8);
  // An idle kept-alive connection is not cut by the header limit either.
  HttpConn idle(b.port);
  idle.Send(RequestText("GET", "/", "127.0.0.1"));
  EXPECT_EQ(idle.Read().status, 200);
  // The connection stays silent for 800 ms, longer than the header limit, and must then still
  // serve a second request. The limit may therefore not run while the server waits between
  // requests.
  EXPECT_FALSE(idle.WaitClosed(800));
  idle.Send(RequestText("GET", "/", "127.0.0.1"));
  EXPECT_EQ(idle.Read().status, 200);
}

TEST(Http, RequestContextEndsWhenTheClientGoesAway) {
  // Both flags are atomic because the handler sets them on a server thread while the test thread
  // reads them.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
  Bare b([&](ResponseWriter& w, Request& r) {
    started = true;
    // Polls for up to 200 times 25 ms, so 5 seconds. Without cancellation the loop still ends, and
    // cancelled then stays false.
    for (int i = 0; i < 200 && !r.ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    cancelled = r.ctx.Done();
  });
  {
    HttpConn c(b.port);
    c.Send(RequestText("POST", "/", "127.0.0.1", {}, "{}"));
    // Waits up to 2 seconds for the handler to be entered. If the socket closed earlier, the
    // request might never reach the handler and the test would prove nothing.
    for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }  // closes the socket while the handler waits, writing nothing
  // The handler stores its result just before it returns, so cancelled may be read only after its
  // connection has ended.
  EXPECT_TRUE(b.http->WaitConnections(std::chrono::seconds(5)));
  EXPECT_TRUE(cancelled);
}

TEST(Http, ShutdownLetsRequestsFinishThenCutsThem) {
  std::atomic<int> running{0};
  std::atomic<bool> slowCancelled{false};
  Bare b([&](ResponseWriter& w, Request& r) {
    // Counted before the paths part, so the test can tell when both requests are inside the
    // handler.
    ++running;
    if (r.path == "/quick") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      server::WriteJSON(w, 200, boost::json::object{{"ok", true}});
      return;
    }
    // 800 rounds of 25 ms make 20 seconds, far beyond the grace of the shutdown. The slow request
    // therefore ends in time only if its context is cancelled.
    for (int i = 0; i < 800 && !r.ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    slowCancelled = r.ctx.Done();
  });
  // The third connection sends nothing at all and stands for a client that holds a socket without
  // a request.
  HttpConn quick(b.port), slow(b.port), idle(b.port);
  slow.Send(RequestText("GET", "/slow", "127.0.0.1"));
  quick.Send(RequestText("GET", "/quick", "127.0.0.1"));
  // Shutdown must not begin before both requests are running, or they could be treated as idle
  // connections and closed without an answer.
  for (int i = 0; i < 200 && running < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(running, 2);
  auto t0 = std::chrono::steady_clock::now();
  // The grace of 1000 ms covers the quick request, which needs 300 ms, and is used up by the slow
  // one. That is why the call must take at least about as long as the grace; 900 ms leaves room
  // for timer slack.
  b.http->Shutdown(std::chrono::milliseconds(1000));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_GE(took, std::chrono::milliseconds(900));  // the slow one had its grace
  auto res = quick.Read();
  EXPECT_EQ(res.status, 200);                      // finished within the grace
  EXPECT_TRUE(idle.WaitClosed(2000));              // idle ones are closed at once
  EXPECT_TRUE(b.http->WaitConnections(std::chrono::seconds(5)));
  EXPECT_TRUE(slowCancelled);
  HttpConn late(b.port);
  // Passes in two ways: the connection is refused, or it opens but yields status 0 because no
  // answer arrives within a second. The comma expression sends the request and then gives the
  // status as its value.
  EXPECT_FALSE(late.ok() && (late.Send(RequestText("GET", "/quick", "127.0.0.1")), late.Read(false, 1000).status));
}

TEST(Http, PortFallback) {
  // Hold a port, then ask for it.
  auto held = server::ListenTCP("127.0.0.1", 0);
  // The listening socket stays open until the end of the test, so the port is taken during both
  // starts below.
  ASSERT_TRUE(held);
  int port = std::atoi(held->addr.substr(held->addr.rfind(':') + 1).c_str());
  {
    TempDir tmp;
    auto store = config::NewStore(tmp / "g", secrets::NewFileKeyring(tmp / "k"));
    ASSERT_TRUE(store);
    server::Options o;
    o.Port = port;
    o.Store = std::shared_ptr<config::Store>(std::move(*store));
    o.Engine = std::make_shared<db::Engine>(false);
    o.GlobalDir = tmp / "g";
    auto s1 = server::New(o);
    auto r1 = s1->Start();
    ASSERT_FALSE(r1);
    // The error has to name the address that was taken, so that a user can see which port is in
    // conflict.
    EXPECT_NE(r1.error().Message().find(fmt::format("127.0.0.1:{}", port)), std::string::npos);
    // Everything else stays the same, store and engine included, so the flag alone turns the
    // failed start into a successful one on another port.
    o.PortFallback = true;
    auto s2 = server::New(o);
    auto r2 = s2->Start();
    ASSERT_TRUE(r2) << r2.error().Message();
    EXPECT_EQ(r2->url.rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_NE(r2->url, fmt::format("http://127.0.0.1:{}", port));
    int got = std::atoi(r2->url.substr(r2->url.rfind(':') + 1).c_str());
    EXPECT_EQ(Fetch(got, "GET", "/api/meta").status, 200);
    s2->Shutdown(std::chrono::milliseconds(0));
  }
  ::close(held->fd);
}

TEST(Http, JoinsIPv6HostsWithBrackets) {
  EXPECT_EQ(server::JoinHostPort("::1", 7433), "[::1]:7433");
  EXPECT_EQ(server::JoinHostPort("127.0.0.1", 7433), "127.0.0.1:7433");
  auto l = server::ListenTCP("::1", 0);
  // The JoinHostPort checks above have already run by now; only the part that needs a real IPv6
  // socket is skipped.
  if (!l) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(l->addr.rfind("[::1]:", 0), 0u);
  ::close(l->fd);
}

TEST(Http, NetworkReachableBindNeedsTheToken) {
  OpenServer s;
  ASSERT_FALSE(s.token.empty()) << s.url;
  std::string token = s.token;
  int port = s.port;
  auto res = Fetch(port, "GET", "/api/meta");
  EXPECT_EQ(res.status, 401);
  res = Fetch(port, "GET", "/api/meta?token=wrong");
  EXPECT_EQ(res.status, 401);
  // Opening the page with the right token trades it for a cookie, so that later requests need no
  // token in their URL.
  res = Fetch(port, "GET", "/?token=" + token);
  EXPECT_EQ(res.status, 200);
  std::string cookie = res.Header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Cuts the Set-Cookie value at the first ';' because a client sends back only the name=value
  // pair, not attributes such as HttpOnly.
  res = Fetch(port, "GET", "/api/meta", "", {"Cookie: " + cookie.substr(0, cookie.find(';'))});
  EXPECT_EQ(res.status, 200);
}

TEST(Http, KeepAliveServesManyRequestsOnOneConnection) {
  ServerEnv env;
  HttpConn c(env.port);
  // Each request is sent after the previous answer has been read in full. A body of the wrong
  // length would leave bytes behind and spoil the next answer on this connection.
  for (int i = 0; i < 5; ++i) {
    c.Send(RequestText("POST", "/api/sessions/keepalive", fmt::format("127.0.0.1:{}", env.port), {},
                       R"({"ids":[]})"));
    auto res = c.Read();
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"dead\":[]}\n");
  }
}

}  // namespace
}  // namespace quelt::testing
