// Requests an attacker would send, against the real server: every one gets
// one plain answer and a closed connection (or a clear refusal of its
// content), and the server goes on serving the next request.
#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "pgenv.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

struct HostileCase {
  std::string name;
  // The raw request for the server's Host value ("127.0.0.1:port").
  std::function<std::string(const std::string& host)> request;
  int status;
  std::string body;   // a text the answer's body must hold
  bool closes;        // the server closes the connection after the answer
};

std::string Big(size_t n, char c = 'a') { return std::string(n, c); }

// A keepalive body of 10 bytes, as one chunk.
const std::string kChunk = "a\r\n{\"ids\":[]}\r\n";

std::string Chunked(const std::string& host, const std::string& te, const std::string& rest) {
  return "POST /api/sessions/keepalive HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: " + te +
         "\r\n\r\n" + rest;
}

// The request every case is followed by, on a fresh connection.
void ExpectServing(ServerEnv& env, const std::string& after) {
  auto res = env.Post("/api/sessions/keepalive", R"({"ids":[]})");
  EXPECT_EQ(res.status, 200) << "after " << after;
  EXPECT_EQ(res.body, "{\"dead\":[]}\n") << "after " << after;
}

TEST(Hostile, RequestsThatCannotBeServedGetOneAnswerAndTheServerLivesOn) {
  ServerEnv env;
  std::string manySmall;  // more than the 1 MiB the header may hold, in fields that fit
  for (int i = 0; i < 20; ++i) manySmall += fmt::format("X-F{}: {}\r\n", i, Big(60000));
  const HostileCase cases[] = {
      {"one field of 70 KB",
       [](const std::string& h) { return RequestText("GET", "/api/meta", h, {"X-Filler: " + Big(70000)}); },
       431, "431 Request Header Fields Too Large", true},
      {"a cookie of 200 KB",
       [](const std::string& h) { return RequestText("GET", "/api/meta", h, {"Cookie: big=" + Big(200000, 'c')}); },
       431, "431", true},
      {"a Host of 70 KB", [](const std::string&) { return RequestText("GET", "/api/meta", Big(70000, 'h')); },
       431, "431", true},
      {"an Origin of 70 KB",
       [](const std::string& h) { return RequestText("GET", "/api/meta", h, {"Origin: http://" + Big(70000)}); },
       431, "431", true},
      {"a field name of 70 KB",
       [](const std::string& h) { return RequestText("GET", "/api/meta", h, {Big(70000, 'N') + ": v"}); }, 431,
       "431", true},
      {"a header over 1 MiB in small fields",
       [&](const std::string& h) { return "GET /api/meta HTTP/1.1\r\nHost: " + h + "\r\n" + manySmall + "\r\n"; },
       431, "431", true},
      {"a chunked trailer field of 70 KB",
       [](const std::string& h) { return Chunked(h, "chunked", kChunk + "0\r\nX-Trailer: " + Big(70000) + "\r\n\r\n"); },
       431, "431", true},
      {"a chunked trailer over 1 MiB in small fields",
       [&](const std::string& h) { return Chunked(h, "chunked", kChunk + "0\r\n" + manySmall + "\r\n"); }, 431,
       "431", true},
      {"a malformed chunk size",
       [](const std::string& h) { return Chunked(h, "chunked", "zz\r\n{\"ids\":[]}\r\n0\r\n\r\n"); }, 400,
       "400 Bad Request", true},
      // The body of an encoding the server cannot frame must never be read
      // as the next request.
      {"Transfer-Encoding: identity",
       [](const std::string& h) {
         return Chunked(h, "identity", "GET /api/meta HTTP/1.1\r\nHost: " + h + "\r\n\r\n");
       },
       400, "400 Bad Request", true},
      {"Transfer-Encoding: chunked, identity",
       [](const std::string& h) { return Chunked(h, "chunked, identity", kChunk + "0\r\n\r\n"); }, 400, "400", true},
      {"Transfer-Encoding: gzip, chunked",
       [](const std::string& h) { return Chunked(h, "gzip, chunked", kChunk + "0\r\n\r\n"); }, 400, "400", true},
      {"two Transfer-Encoding fields",
       [](const std::string& h) {
         return Chunked(h, "identity\r\nTransfer-Encoding: chunked", kChunk + "0\r\n\r\n");
       },
       400, "400", true},
      {"Transfer-Encoding with Content-Length",
       [](const std::string& h) { return Chunked(h, "chunked\r\nContent-Length: 15", kChunk + "0\r\n\r\n"); }, 400,
       "400", true},
      {"a request line that is no request line",
       [](const std::string&) { return std::string("HELLO\r\n\r\n"); }, 400, "400", true},
      // NUL in SQL is refused before any connection lookup.
      {"NUL in the SQL of an explain",
       [](const std::string& h) {
         return RequestText("POST", "/api/ai/explain", h, {},
                            R"({"connectionId":"x","sql":"select 1\u0000; drop table t"})");
       },
       400, "SQL text contains a NUL character at position 9", false},
      // The same framing done right is served.
      {"Transfer-Encoding: chunked",
       [](const std::string& h) { return Chunked(h, "chunked", kChunk + "0\r\nX-Trailer: t\r\n\r\n"); }, 200,
       "{\"dead\":[]}", false},
      {"Transfer-Encoding: Chunked", [](const std::string& h) { return Chunked(h, "Chunked", kChunk + "0\r\n\r\n"); },
       200, "{\"dead\":[]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(env.port);
    ASSERT_TRUE(conn.ok());
    conn.Send(c.request(fmt::format("127.0.0.1:{}", env.port)));
    auto res = conn.Read();
    EXPECT_EQ(res.status, c.status) << res.body.substr(0, 200);
    EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body.substr(0, 200);
    if (c.closes) {
      EXPECT_EQ(res.Header("Connection"), "close");
      // One answer and nothing after it: no part of the request was served
      // as a request of its own.
      EXPECT_EQ(conn.ReadRaw(), "");
      EXPECT_TRUE(conn.WaitClosed(30000));
    }
    ExpectServing(env, c.name);
  }
}

TEST(Hostile, OverCapContinueIsRefusedAtOnceWithoutContinue) {
  ServerEnv env;
  std::string host = fmt::format("127.0.0.1:{}", env.port);
  HttpConn conn(env.port);
  // 64 MiB is the most any route reads; the client sends nothing of its
  // body until it hears "100 Continue".
  conn.Send("POST /api/sessions/keepalive HTTP/1.1\r\nHost: " + host +
            "\r\nExpect: 100-continue\r\nContent-Length: 67108865\r\n\r\n");
  std::string raw = conn.ReadRaw(30000);
  EXPECT_EQ(raw.rfind("HTTP/1.1 413 ", 0), 0u) << raw;
  EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
  ExpectServing(env, "over-cap 100-continue");

  // Within the cap the client is asked for its body and served.
  HttpConn ok(env.port);
  ok.Send("POST /api/sessions/keepalive HTTP/1.1\r\nHost: " + host +
          "\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(ok.ReadRaw(30000, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ok.Send(R"({"ids":[]})");
  auto res = ok.Read();
  EXPECT_EQ(res.status, 200);

  // A download goes to its file as it arrives: it may be larger.
  HttpConn dl(env.port);
  dl.Send("POST /api/download HTTP/1.1\r\nHost: " + host +
          "\r\nExpect: 100-continue\r\nContent-Length: 67108865\r\n\r\n");
  EXPECT_EQ(dl.ReadRaw(30000, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
}

// NUL cut the text that libpq sends: "delete ... where id = 1\0 or true"
// ran as "delete ... where id = 1".
TEST(Hostile, NulInSQLAndEditValuesIsRefusedAndNothingRuns) {
  QUELT_REQUIRE_PG();
  PgEnv env;
  std::string table = "quelt_nul_" + base::RandomHex(4);
  Admin("create table " + table + " (id int primary key, v text)");
  Admin("insert into " + table + " values (1, 'a'), (2, 'b')");
  std::string sid = env.Create();
  ASSERT_FALSE(sid.empty());
  auto count = [&] {
    auto run = env.Query(sid, "select count(*), string_agg(v, ',' order by id) from " + table);
    for (const auto& rec : run.records)
      if (rec.at("type") == "rows") {
        const auto& row = rec.at("rows").as_array()[0].as_array();
        return std::string(row[0].as_string()) + " " + std::string(row[1].as_string());
      }
    return std::string("no rows");
  };
  std::string del = "delete from " + table + " where id = 1";
  auto run = env.Query(sid, del + std::string("\0 or true", 9));
  EXPECT_EQ(run.status, 400);
  EXPECT_EQ(run.error.at("error").as_string(),
            fmt::format("SQL text contains a NUL character at position {}", del.size() + 1));
  EXPECT_EQ(count(), "2 a,b");
  // Positions count characters, not bytes.
  run = env.Query(sid, std::string("select 'é'\0", 12));
  EXPECT_EQ(run.status, 400);
  EXPECT_EQ(run.error.at("error").as_string(), "SQL text contains a NUL character at position 11");

  // An edit value: "ab\0cd" stored "ab".
  auto res0 = env.Query(sid, "select id, v from " + table + " order by id");
  std::string rid(res0.records.front().at("resultId").as_string());
  json::object m{{"schema", "public"},
                 {"table", table},
                 {"type", "update"},
                 {"set", json::array{json::object{{"column", "v"}, {"value", std::string("ab\0cd", 5)}}}},
                 {"where", json::array{json::object{{"column", "id"}, {"value", "2"}}}},
                 {"resultId", rid},
                 {"row", 1}};
  auto res = env.Post("/api/sessions/" + sid + "/mutate", json::serialize(m));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(J(res.body).at("error").as_string(), "value of column \"v\" contains a NUL character at position 3");
  // A key value likewise.
  m["set"] = json::array{json::object{{"column", "v"}, {"value", "z"}}};
  m["where"] = json::array{json::object{{"column", "id"}, {"value", std::string("2\0", 2)}}};
  res = env.Post("/api/sessions/" + sid + "/mutate", json::serialize(m));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(J(res.body).at("error").as_string(), "value of column \"id\" contains a NUL character at position 2");
  EXPECT_EQ(count(), "2 a,b");

  // The refused texts never reached the history; the normal runs did.
  auto history = env.Get("/api/history");
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(history.body.find("delete from"), std::string::npos) << history.body;
  EXPECT_EQ(history.body.find("select 'é'"), std::string::npos) << history.body;
  EXPECT_NE(history.body.find("string_agg"), std::string::npos);
  Admin("drop table " + table);
}

}  // namespace
}  // namespace quelt::testing
