// The service client against a fake service: paths, headers and bodies of
// every operation, the error texts, the reply size limit, the time-out, and
// the refusal to send secrets to a plain-http host elsewhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "cloud/client.h"
#include "fakecloud.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;
using cloud::Client;

TEST(CloudClient, PathsHeadersAndBodies) {
  FakeCloud fake;
  fake.SetPull(json::array{CloudRecord(1, Target("p", "h", 0))},
               json::array{CloudRecord(7, Target("s", "h2", 5433), "ops")},
               "Acme");
  // Trailing slashes of the variable never double the path's slash.
  ::setenv("QUELT_CLOUD_URL", (fake.url + "///").c_str(), 1);
  // CloudBaseURL has to run while the variable is still set. The unset that follows keeps this
  // fake's address away from later tests in the same process.
  Client c(cloud::CloudBaseURL());
  ::unsetenv("QUELT_CLOUD_URL");

  auto tok = c.Login("me@example.test", "right", "quelt-desktop");
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(*tok, "tok-1");
  auto pulled = c.PullConnections("tok-1");
  ASSERT_TRUE(pulled) << pulled.error().Message();
  ASSERT_EQ(pulled->Personal.size(), 1u);
  ASSERT_EQ(pulled->Shared.size(), 1u);
  EXPECT_EQ(pulled->Shared[0].ID, 7);
  EXPECT_EQ(pulled->Shared[0].Group, "ops");
  EXPECT_EQ(pulled->Team, "Acme");
  auto groups = c.ConnectionGroups("tok-1");
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, (std::vector<std::string>{"ops", "analytics"}));
  // The 7 is the ID of the shared record pulled above, and it must come out as the last path
  // segment, /api/connections/shared/7.
  ASSERT_TRUE(c.UnshareConnection("tok-1", 7));
  ASSERT_TRUE(c.AuthedPost("tok-1", "/api/usage", json::object{{"events", json::array{}}}));
  ASSERT_TRUE(c.Logout("tok-1"));

  // Six calls were made, so exactly six requests may be seen, in call order. A retry or an extra
  // round trip breaks the count, and the fixed indexes below rely on it.
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 6u);
  std::vector<std::string> routes;
  for (const auto& s : seen) routes.push_back(s.method + " " + s.path);
  EXPECT_EQ(routes, (std::vector<std::string>{"POST /api/auth/login", "GET /api/connections",
                                              "GET /api/connections/groups", "DELETE /api/connections/shared/7",
                                              "POST /api/usage", "POST /api/auth/logout"}));
  for (const auto& s : seen) {
    EXPECT_EQ(s.contentType, "application/json") << s.path;
    EXPECT_EQ(s.accept, "application/json") << s.path;
    // Login is the one request without a bearer header, as it is the call that obtains the token.
    EXPECT_EQ(s.auth, s.path == "/api/auth/login" ? "" : "Bearer tok-1") << s.path;
  }
  // Comparing parsed JSON rather than text leaves key order and spacing free.
  EXPECT_EQ(seen[0].Body(),
            json::parse(R"({"email":"me@example.test","password":"right","device":"quelt-desktop"})"));
  EXPECT_EQ(seen[4].Body(), json::parse(R"({"events":[]})"));
  EXPECT_TRUE(seen[1].body.empty());
}

TEST(CloudClient, ErrorTexts) {
  FakeCloud fake;
  Client c(fake.url);
  struct Case {
    Canned reply;
    std::string want;
  };
  // The service's message is used only when it is a string with something in it. An empty one, the
  // number 5, HTML and an empty body all fall back to the status, so 403 with {"message":5} reads
  // "cloud returned 403".
  const Case cases[] = {
      {{401, R"({"message":"invalid email or password"})"}, "invalid email or password"},
      {{500, "<html><body>oops</body></html>"}, "cloud returned 500"},
      {{400, R"({"message":""})"}, "cloud returned 400"},
      {{403, R"({"message":5})"}, "cloud returned 403"},
      {{404, ""}, "cloud returned 404"},
  };
  for (const auto& k : cases) {
    // Each reply is given both to a call that decodes its result and to one that does not, since
    // the error text must be the same for both.
    fake.On("POST /api/auth/login", k.reply);
    auto tok = c.Login("a", "b", "quelt-desktop");
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().Message(), k.want);
    fake.On("POST /api/connections/push", k.reply);
    auto st = c.AuthedPost("t", "/api/connections/push", json::object{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), k.want);
  }
  // A success that does not decode fails with the decoder's text.
  fake.On("POST /api/auth/login", Canned{200, "<html>"});
  auto tok = c.Login("a", "b", "quelt-desktop");
  ASSERT_FALSE(tok);
  EXPECT_NE(tok.error().Message().find("decode cloud reply"), std::string::npos) << tok.error().Message();
  // A token of the wrong type is an error, but a reply with no token at all is a success holding
  // an empty string, so success alone does not prove that there is a token.
  fake.On("POST /api/auth/login", Canned{200, R"({"token":12})"});
  EXPECT_FALSE(c.Login("a", "b", "quelt-desktop"));
  fake.On("POST /api/auth/login", Canned{200, R"({"other":1})"});
  auto none = c.Login("a", "b", "quelt-desktop");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  // A pulled record of the wrong shape fails the whole pull.
  fake.SetPull(json::array{json::object{{"identity", "x"}, {"port", "5432"}}}, json::array{}, "");
  EXPECT_FALSE(c.PullConnections("t"));
  // A null list counts as an empty one and is not a decode failure.
  fake.On("GET /api/connections/groups", Canned{200, R"({"groups":null})"});
  auto g = c.ConnectionGroups("t");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->empty());
}

TEST(CloudClient, ReplyReadOnlyUpToOneMiB) {
  FakeCloud fake;
  Client c(fake.url);
  // The text before the padding is 35 bytes long, so a cut at the limit falls inside the team
  // string, 135 x's before its closing quote. What is left is broken JSON, which is why the
  // expected failure is the decoder's and not one about size.
  std::string big = R"({"personal":[],"shared":[],"team":")" + std::string(cloud::kMaxReplyBytes + 100, 'x') + R"("})";
  fake.On("GET /api/connections", Canned{200, big});
  auto pulled = c.PullConnections("t");
  ASSERT_FALSE(pulled);
  EXPECT_NE(pulled.error().Message().find("decode cloud reply"), std::string::npos) << pulled.error().Message();

  // Where nothing is read into a record, any body will do.
  for (std::string body : {std::string(), std::string("not json"), std::string(2 << 20, 'y')}) {
    // The bodies are empty, not JSON, and 2 MiB long (2 << 20 bytes). The 200 alone decides the
    // outcome.
    fake.On("POST /api/connections/push", Canned{200, body});
    EXPECT_TRUE(c.AuthedPost("t", "/api/connections/push", json::object{})) << body.size();
  }
  // An error reply longer than the limit still fails with the status.
  fake.On("POST /api/connections/push", Canned{502, std::string(2 << 20, 'z')});
  auto st = c.AuthedPost("t", "/api/connections/push", json::object{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cloud returned 502");
}

// A service on a loopback port that answers each connection with the
// given raw bytes (after reading the request) and then closes it.
class RawService {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for url. The socket
  // listens before the thread starts, so a client may connect as soon as the constructor returns.
  explicit RawService(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("raw service: cannot listen");
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { Run(); });
  }
  // The shutdown makes the accept that Run is blocked in fail, which ends its loop. On Linux a
  // close alone does not wake a thread already waiting there, and the join would hang.
  ~RawService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url;

 private:
  // Connections are served one after another, all with the same reply, until accept fails.
  void Run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request: its head, then as many body bytes as it announced.
      std::string req;
      char buf[4096];
      // As the largest size_t, this keeps the loop reading until the blank line is found. Then it
      // becomes the full request length: a head of 120 bytes, 4 for the blank line and a body of 2
      // give 126.
      size_t need = std::string::npos;
      // The request is read to its end before the reply goes out, because closing a socket with
      // unread bytes can reset the connection and cost the client the reply.
      while (req.size() < need) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        if (size_t end = req.find("\r\n\r\n");
            end != std::string::npos && need == std::string::npos) {
          size_t body = 0;
          // Only a match before the blank line counts, so body text cannot pass for the header.
          // The 16 added below is the length of the searched text, and without the header the body
          // length stays 0.
          if (size_t cl = req.find("Content-Length: "); cl != std::string::npos && cl < end)
            body = std::stoul(req.substr(cl + 16));
          need = end + 4 + body;
        }
      }
      (void)!::write(c, reply_.data(), reply_.size());
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }
  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(CloudClient, BodyCutShortCountsAsFarAsItWasRead) {
  // The status and headers arrived, then the connection ended before the
  // announced length: the reply is judged by its status and what came.
  auto cut = [](int status, const std::string& body) {
    // The announced length is 500 more than what is sent: "<html>" has 6 bytes and is announced as
    // 506, so the close always comes too early for the client.
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size() + 500) + "\r\n\r\n" + body;
  };
  {
    // AuthedPost reads nothing into a record, so a 200 with no body at all still succeeds.
    RawService svc(cut(200, ""));
    Client c(svc.url);
    auto st = c.AuthedPost("t", "/api/connections/push", json::object{});
    EXPECT_TRUE(st) << st.error().Message();
  }
  {
    // The JSON itself is complete although the announced length is not reached, so it decodes as
    // usual.
    RawService svc(cut(200, R"({"groups":["ops"]})"));
    auto g = Client(svc.url).ConnectionGroups("t");
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(*g, std::vector<std::string>{"ops"});
  }
  {
    // Here the cut falls inside the JSON, so the same call fails in the decoder.
    RawService svc(cut(200, R"({"groups":["op)"));
    auto g = Client(svc.url).ConnectionGroups("t");
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().Message().find("decode cloud reply"), std::string::npos)
        << g.error().Message();
  }
  {
    // The message is still taken from an error body that ended early.
    RawService svc(cut(401, R"({"message":"invalid email or password"})"));
    auto tok = Client(svc.url).Login("a", "b", "quelt-desktop");
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().Message(), "invalid email or password");
  }
  {
    RawService svc(cut(500, "<html>"));
    auto st = Client(svc.url).Logout("t");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "cloud returned 500");
  }
  {
    // No status line at all is a transport failure.
    RawService svc("");
    auto st = Client(svc.url).Logout("t");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().find("cloud returned"), std::string::npos)
        << st.error().Message();
  }
}

TEST(CloudClient, TimeOutEndsTheExchange) {
  FakeCloud fake;
  // The reply is held back for 3000 ms and the client gives up after 300. The 2500 ms bound below
  // lies between them, which leaves room for a slow machine and still shows that the reply was not
  // waited for.
  fake.On("GET /api/connections", Canned{200, "{}", std::chrono::milliseconds(3000)});
  Client c(fake.url, std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  auto pulled = c.PullConnections("t");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(pulled);
  // Leaving out the first letter accepts both "Timed out" and "timed out".
  EXPECT_NE(pulled.error().Message().find("imed out"), std::string::npos) << pulled.error().Message();
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(CloudClient, AbortEndsExchangesInFlight) {
  FakeCloud fake;
  fake.On("GET /api/connections", Canned{200, "{}", std::chrono::milliseconds(3000)});
  Client c(fake.url);
  // The abort comes from a second thread after 200 ms, while the pull below is still waiting for
  // its delayed reply.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.Abort();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto pulled = c.PullConnections("t");
  // Join before any ASSERT: a failing one returns from the test, and destroying a thread that is
  // still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().Message(), "cloud request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // An abort lasts: a call begun afterwards on the same client fails too.
  EXPECT_FALSE(c.Logout("t"));
}

TEST(CloudClient, SecretsGoOverHttpsOnly) {
  // Nothing listens on these: a refusal must come before any connect.
  for (const char* base : {"http://cloud.example.test", "http://10.1.2.3:8080", "ftp://127.0.0.1"}) {
    Client c(base);
    auto tok = c.Login("me", "pw", "quelt-desktop");
    ASSERT_FALSE(tok) << base;
    EXPECT_NE(tok.error().Message().find("must use https"), std::string::npos) << tok.error().Message();
  }
  Client bad("not a url");
  EXPECT_FALSE(bad.Logout("t"));
  // Loopback fakes and https are allowed (this one simply is not there).
  Client local("http://localhost:1");
  auto st = local.Logout("t");
  ASSERT_FALSE(st);
  // The call fails either way, so only the error text shows that the address passed the https
  // check and the failure came later.
  EXPECT_EQ(st.error().Message().find("must use https"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace quelt::testing
