// The stdio transport and the dispatcher, from input bytes to the exact
// reply bytes an agent reads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"

namespace quelt::mcptest {
namespace {

// Holds no line feed, so table entries add "\n" themselves. The id is null even for lines such as
// {"id":1,"method":7}, where an id could be read: once a line fails to decode, nothing from it is
// echoed.
const std::string kParseError =
    R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})";

// Each case is one whole input and everything written in answer to it. Two distinctions are easy
// to break. A bare null decodes as a request with an empty method, so it gets -32601 and not a
// parse error. A missing id makes ping silent, while "id":null is answered with a null id. An
// unknown method is answered even without an id, but names beginning with "notifications/" get no
// reply even with one.
TEST_F(McpFixture, LinesToReplies) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // Framing: empty lines are skipped, blanks are not empty.
      {"\n", ""},
      {"\r\n", ""},
      {"   \n", kParseError + "\n"},
      {"[{\"id\":1,\"method\":\"ping\"}]\n", kParseError + "\n"},
      {"{\"id\":1,\"method\":\"ping\"} x\n", kParseError + "\n"},
      {"\"ping\"\n", kParseError + "\n"},
      {"{\"id\":1,\"method\":7}\n", kParseError + "\n"},
      {"{\"id\":1,\"jsonrpc\":2}\n", kParseError + "\n"},
      {"{\"id\":1,\"method\":\"pi\x01ng\"}\n", kParseError + "\n"},  // control byte in a string
      {"null\n", R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})"
                 "\n"},
      {"{\"id\":3,\"method\":null}\n",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":3,"jsonrpc":"2.0"})"
       "\n"},
      // Ids and notifications.
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n", ""},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n",
       "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\":null,\"method\":\"ping\"}\n", "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\": 1.0 ,\"method\":\"ping\"}\n", "{\"id\":1.0,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\":\"a  b\\u0041\",\"method\":\"ping\"}\n",
       "{\"id\":\"a  b\\u0041\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\": { \"k\" : [ 1 , -2e3 ] } ,\"method\":\"ping\"}\n",
       "{\"id\":{\"k\":[1,-2e3]},\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\":\"<&>\",\"method\":\"ping\"}\n",
       "{\"id\":\"\\u003c\\u0026\\u003e\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"method\":\"notifications/initialized\"}\n", ""},
      {"{\"id\":4,\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":1}}\n", ""},
      {"{\"id\":4,\"method\":\"notifications/\"}\n", ""},
      {"{\"method\":\"frobnicate\"}\n",
       R"({"error":{"code":-32601,"message":"method not found: frobnicate"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {"{\"id\":1,\"method\":\"Ping\"}\n",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":1,"jsonrpc":"2.0"})"
       "\n"},
      {"{\"id\":1,\"method\":\"a<b\"}\n",
       R"({"error":{"code":-32601,"message":"method not found: a\u003cb"},"id":1,"jsonrpc":"2.0"})"
       "\n"},
      // The last duplicate wins, and unknown members do not matter.
      {"{\"id\":1,\"id\":2,\"method\":\"x\",\"method\":\"ping\",\"extra\":[]}\n",
       "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      // A final line without a line feed, CR-LF endings, several lines in order.
      {"{\"id\":1,\"method\":\"ping\"}", "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}\r",
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"x\n{\"id\":2,\"method\":\"ping\"}\n",
       kParseError + "\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.in), c.out) << c.in;
}

// The first request is 24 bytes long. In pieces of 3 bytes it fills eight, and the ninth is
// "\n\n{": the end of one line, an empty line and the start of the next request. The server must
// therefore carry a partial line over from read to read and also split a single read into several
// lines.
TEST_F(McpFixture, InputInSmallPiecesIsReassembled) {
  std::string out;
  auto st = server_->Serve(base::Context(),
                           TextReader("{\"id\":1,\"method\":\"ping\"}\n\n{\"id\":2,\"method\":\"ping\"}\n", 3),
                           [&](std::string_view d) {
                             // Appending makes the check independent of how many writes a reply is
                             // split into.
                             out.append(d);
                             return base::Status{};
                           });
  ASSERT_TRUE(st);
  EXPECT_EQ(out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// Version negotiation does not fail here: a version the server knows is echoed, and anything else
// gets 2025-06-18. That covers unknown, empty, numeric and missing versions as well as params that
// are an array or null, which tools/call treats differently.
TEST_F(McpFixture, Initialize) {
  auto reply = [&](const std::string& params) {
    return One("{\"id\":1,\"method\":\"initialize\"" + params + "}");
  };
  auto withVersion = [](const std::string& v) {
    return "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},"
           "\"protocolVersion\":\"" +
           v + "\",\"serverInfo\":{\"name\":\"quelt\",\"version\":\"v9.9.9\"}}}";
  };
  EXPECT_EQ(reply(",\"params\":{\"protocolVersion\":\"2024-11-05\"}"), withVersion("2024-11-05"));
  EXPECT_EQ(reply(",\"params\":{\"protocolVersion\":\"2025-03-26\"}"), withVersion("2025-03-26"));
  // The first entry asks for 2025-06-18 itself, so there the answer is an echo; for the others it
  // is the fallback.
  for (std::string p : {",\"params\":{\"protocolVersion\":\"2025-06-18\"}",
                        ",\"params\":{\"protocolVersion\":\"2026-01-01\"}",
                        ",\"params\":{\"protocolVersion\":\"latest\"}",
                        ",\"params\":{\"protocolVersion\":\"\"}",
                        ",\"params\":{\"protocolVersion\":20240101}", ",\"params\":[]",
                        ",\"params\":null", ""})
    EXPECT_EQ(reply(p), withVersion("2025-06-18")) << p;
}

// Failures come at two levels. Params that are absent or do not decode give a JSON-RPC error with
// code -32602. Once they decode, a failing tool gives an ordinary result with isError set, so the
// agent can read the text.
TEST_F(McpFixture, ToolsCallParams) {
  const std::string invalid =
      R"({"error":{"code":-32602,"message":"invalid params"},"id":1,"jsonrpc":"2.0"})";
  EXPECT_EQ(One(R"({"id":1,"method":"tools/call"})"), invalid);
  EXPECT_EQ(One(R"({"id":1,"method":"tools/call","params":{"name":5}})"), invalid);
  EXPECT_EQ(One(R"({"id":1,"method":"tools/call","params":"run_query"})"), invalid);
  EXPECT_EQ(One(R"({"id":1,"method":"tools/call","params":[]})"), invalid);
  // Bad params of a notification are still answered, with a null id.
  EXPECT_EQ(Run(R"({"method":"tools/call"})"
                "\n"),
            R"({"error":{"code":-32602,"message":"invalid params"},"id":null,"jsonrpc":"2.0"})"
            "\n");

  // The text must arrive already quoted and escaped as a JSON string, since it is pasted in as it
  // stands.
  auto toolError = [](const std::string& text) {
    return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" + text +
           R"(,"type":"text"}],"isError":true}})";
  };
  EXPECT_EQ(One(R"({"id":1,"method":"tools/call","params":{"name":"drop_database"}})"),
            toolError(R"("unknown tool \"drop_database\"")"));
  // Null params differ from absent ones: null decodes to an empty tool name and reaches the tool
  // lookup, whereas leaving params out is -32602 above.
  EXPECT_EQ(One(R"({"id":1,"method":"tools/call","params":null})"),
            toolError(R"("unknown tool \"\"")"));
  EXPECT_EQ(One(R"({"id":1,"method":"tools/call","params":{}})"),
            toolError(R"("unknown tool \"\"")"));
  // A tool failure of a notification is a result, not an error: no reply.
  EXPECT_EQ(Run(R"({"method":"tools/call","params":{"name":"nope"}})"
                "\n"),
            "");

  // This tool takes no arguments, so even the number 7 is accepted. A success carries no isError
  // member, and the text "[]" is the empty list of connections.
  EXPECT_EQ(One(R"({"id":1,"method":"tools/call","params":{"name":"list_connections","arguments":7}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"[]","type":"text"}]}})");
}

TEST_F(McpFixture, TooLongLineEndsServingAndRemovesTheSessionFile) {
  // Exactly the limit with its line feed still fits (and is not JSON).
  std::string fits(mcp::kMaxMessage - 1, 'x');
  base::Status st;
  // The limit counts the line feed: kMaxMessage - 1 bytes plus "\n" make exactly kMaxMessage. The
  // ping behind it shows that such a line costs only a parse error and serving goes on.
  EXPECT_EQ(Run(fits + "\n{\"id\":1,\"method\":\"ping\"}\n", &st),
            kParseError + "\n{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_TRUE(st);

  // One byte more does not, nor does an unterminated last line that long.
  for (const std::string& in : {std::string(mcp::kMaxMessage, 'x') + "\n",
                                std::string(mcp::kMaxMessage, 'x')}) {
    // The ping in front shows that replies to earlier lines are still delivered. The long line
    // itself gets no reply; it is reported through the status of Serve alone.
    std::string out = Run("{\"id\":1,\"method\":\"ping\"}\n" + in, &st);
    EXPECT_EQ(out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("longer than"), std::string::npos) << st.error().Message();
    // The server runs inside the test process, so the file bears this process's id. It has to be
    // gone after a failed run too, not just after a normal end of input.
    EXPECT_EQ(::access((SessionDir() + "/" + std::to_string(::getpid()) + ".json").c_str(), F_OK),
              -1);
  }
}

// An error from the reader ends Serve and comes back with its message unchanged, unlike a read of
// 0 bytes, which is a normal end.
TEST_F(McpFixture, ReadFailureEndsServing) {
  auto st = server_->Serve(
      base::Context(),
      [](char*, size_t) -> base::Result<size_t> { return base::Fail("read input: broken"); },
      [](std::string_view) { return base::Status{}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "read input: broken");
}

// The session file: written before the first line is read, touched while
// serving, removed at the end.
TEST_F(McpFixture, SessionFileLifecycle) {
  Open(/*readOnly=*/true);
  // The interval has to be far below the wait in the reader: 200 polls of 10 ms give about 2 s,
  // room for some 40 beats of 50 ms.
  server_->SetHeartbeatInterval(std::chrono::milliseconds(50));
  const std::string file = SessionDir() + "/" + std::to_string(::getpid()) + ".json";
  std::string seen;
  bool touched = false;
  int calls = 0;
  // The reader is called from within Serve, which makes it the place to look at the file while it
  // exists. Findings go into the captured variables, because the file is removed by the time Serve
  // returns.
  auto reader = [&](char*, size_t) -> base::Result<size_t> {
    if (calls++ == 0) {
      seen = quelt::testing::ReadText(file);
      struct stat st;
      EXPECT_EQ(::stat(file.c_str(), &st), 0);
      // The mask drops the file type bits from st_mode; what is left must be read and write for
      // the owner only.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // Back-date the file, then wait for the heartbeat to renew it.
      timespec old[2] = {{1000, 0}, {1000, 0}};
      // The pair sets access and modification time to 1000 s after the epoch. Time stamps may be
      // coarse, so waiting for a change from the current time could miss a beat; any renewal is
      // clearly later than 1000.
      EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
      for (int i = 0; i < 200 && !touched; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::stat(file.c_str(), &st) == 0 && st.st_mtim.tv_sec > 1000) touched = true;
      }
    }
    // A count of 0 means end of input, so Serve finishes without having seen a line.
    return size_t{0};
  };
  auto st = server_->Serve(base::Context(), reader, [](std::string_view) { return base::Status{}; });
  ASSERT_TRUE(st);
  EXPECT_TRUE(touched);
  // {"pid":N,"readOnly":true,"startedAt":"YYYY-MM-DDTHH:MM:SSZ"}
  std::string prefix = "{\"pid\":" + std::to_string(::getpid()) + ",\"readOnly\":true,\"startedAt\":\"";
  ASSERT_TRUE(seen.starts_with(prefix)) << seen;
  std::string at = seen.substr(prefix.size());
  EXPECT_EQ(at.size(), 22u) << at;  // 20 characters, the quote and the brace
  EXPECT_TRUE(at.ends_with("Z\"}")) << at;
  EXPECT_EQ(::access(file.c_str(), F_OK), -1);
}

// A plain file at the directory's path blocks its creation even for root, which permission bits
// would not do.
TEST_F(McpFixture, ServingWithoutAWritableSessionDirectory) {
  // The session folder cannot be made: serving goes on all the same.
  quelt::testing::WriteText(SessionDir(), "not a directory");
  EXPECT_EQ(One(R"({"id":1,"method":"ping"})"), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST(McpEncodeReply, ResultKeysInByteOrderWithEscapes) {
  mcp::Outcome o;
  boost::json::object res;
  // "zeta" goes in before "alpha" on purpose: the object keeps insertion order, so the expected
  // text appears only if the encoder sorts the keys.
  res["zeta"] = "\xE2\x80\xA8 \xff <";
  res["alpha"] = boost::json::array{1, 2.5, nullptr, true};
  o.result = std::move(res);
  EXPECT_EQ(mcp::EncodeReply(std::string("\"x\""), o),
            R"({"id":"x","jsonrpc":"2.0","result":{"alpha":[1,2.5,null,true],"zeta":"\u2028 \ufffd \u003c"}})");
}

}  // namespace
}  // namespace quelt::mcptest
