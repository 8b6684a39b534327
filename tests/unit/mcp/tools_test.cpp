// The tool table, argument decoding, the connection lookup and the helpers
// they use; nothing here needs a database.
#include "fixture.h"
#include "mcp/jsonout.h"
#include "mcp/jsonraw.h"
#include "base/utf8.h"

namespace quelt::mcptest {
namespace {

namespace json = boost::json;

// Agents see this table as it is, so the order of names and the wording are fixed here. Read-only
// mode may alter just the description of run_query.
TEST(McpToolDefinitions, TableAndReadOnlySentence) {
  const std::string sentence =
      " The server runs in read only mode: statements execute with default_transaction_read_only "
      "= on.";
  json::array normal = mcp::ToolDefinitions(false), ro = mcp::ToolDefinitions(true);
  std::vector<std::string> names;
  for (const auto& t : normal) names.emplace_back(t.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"list_connections", "get_schema", "run_query",
                                             "explain_query", "sample_rows", "table_stats",
                                             "top_queries"}));
  // Has to be an ASSERT: the loop below indexes both arrays with the same i.
  ASSERT_EQ(ro.size(), normal.size());
  for (size_t i = 0; i < ro.size(); ++i) {
    std::string a(normal[i].at("description").as_string()), b(ro[i].at("description").as_string());
    if (names[i] == "run_query") EXPECT_EQ(b, a + sentence);
    else EXPECT_EQ(a, b) << names[i];
    EXPECT_EQ(a.find("read only mode"), std::string::npos);
  }

  // Exact shapes (keys in byte order, as they go out).
  auto enc = [](const json::value& v) { return mcp::EncodeJSON(v, {0, true}); };
  EXPECT_EQ(enc(normal[0]),
            R"({"description":"List saved PostgreSQL connections by name. Use the name with the other tools.","inputSchema":{"properties":{},"type":"object"},"name":"list_connections"})");
  // The delimiter j is needed because the description of "table" contains )" after schema.table,
  // which would end a plain raw string.
  EXPECT_EQ(enc(normal[4]),
            R"j({"description":"Fetch a few example rows from a table to inspect real data shapes. Call this before writing queries against unfamiliar tables.","inputSchema":{"properties":{"connection":{"description":"Connection name or id","type":"string"},"limit":{"description":"Rows to fetch, default 10, max 50","type":"integer"},"table":{"description":"Table name, optionally schema qualified (schema.table)","type":"string"}},"required":["connection","table"],"type":"object"},"name":"sample_rows"})j");
}

TEST_F(McpFixture, ToolsListFollowsTheMode) {
  EXPECT_EQ(One(R"({"id":1,"method":"tools/list"})").find("read only mode"), std::string::npos);
  Open(/*readOnly=*/true);
  EXPECT_NE(One(R"({"id":1,"method":"tools/list"})").find("read only mode"), std::string::npos);
}

// Each tool has a single message for all decoding failures. A wrong type in an optional member
// spoils the whole decoding, so {"connection":"c","filter":["x"]} is told that a connection is
// needed although it gave one.
TEST_F(McpFixture, ArgumentErrors) {
  struct Case {
    std::string tool, args, message;
  };
  const std::string rq = "run_query needs connection and sql arguments";
  const std::string sr = "sample_rows needs connection and table arguments";
  // Row counts must be written as integers: 1e2 is refused though it equals 100, and
  // 99999999999999999999 does not fit in 64 bits. A null max_rows counts as not given. A limit of
  // -5 is no decoding error, so it gets as far as the lookup. The store is empty here, hence
  // nothing follows "saved connections: ".
  const Case cases[] = {
      {"get_schema", "", "get_schema needs a connection argument"},
      {"get_schema", "null", "get_schema needs a connection argument"},
      {"get_schema", R"({"filter":"x"})", "get_schema needs a connection argument"},
      {"get_schema", R"({"connection":1})", "get_schema needs a connection argument"},
      {"get_schema", R"({"connection":"c","filter":["x"]})", "get_schema needs a connection argument"},
      {"run_query", R"({"connection":"c"})", rq},
      {"run_query", R"({"connection":"c","sql":""})", rq},
      {"run_query", R"({"connection":"c","sql":"select 1","max_rows":"100"})", rq},
      {"run_query", R"({"connection":"c","sql":"select 1","max_rows":100.5})", rq},
      {"run_query", R"({"connection":"c","sql":"select 1","max_rows":1e2})", rq},
      {"run_query", R"({"connection":"c","sql":"select 1","max_rows":99999999999999999999})", rq},
      {"run_query", R"(["c","select 1"])", rq},
      {"explain_query", R"({"sql":"select 1"})", "explain_query needs connection and sql arguments"},
      {"sample_rows", R"({"connection":"c"})", sr},
      {"sample_rows", R"({"connection":"c","table":"t","limit":true})", sr},
      {"table_stats", R"("c")", "table_stats needs a connection argument"},
      {"top_queries", R"({"connection":"c","order":1})", "top_queries needs a connection argument"},
      // Arguments that decode reach the lookup.
      {"run_query", R"({"connection":"c","sql":"select 1","max_rows":null,"other":{}})",
       "connection \"c\" not found; saved connections: "},
      {"sample_rows", R"({"connection":"c","table":"t","limit":-5})",
       "connection \"c\" not found; saved connections: "},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> args;
    // An empty string in the table stands for a call without arguments, which is not the same
    // input as the text null. The view points into the table entry, which outlives the call.
    if (!c.args.empty()) args = c.args;
    auto r = server_->CallTool(base::Context(), c.tool, args);
    ASSERT_FALSE(r) << c.tool << " " << c.args;
    EXPECT_EQ(r.error().Message(), c.message) << c.tool << " " << c.args;
  }
  // Tool names are matched by exact case, unlike connection names.
  auto r = server_->CallTool(base::Context(), "Run_Query", std::string_view("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown tool \"Run_Query\"");
}

// A saved connection whose server refuses at once: enough to see which
// connection a name resolved to, through the history entry of run_query.
config::Connection Unreachable(const std::string& name, int port) {
  config::Connection c;
  c.Name = name;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Database = "db";
  c.User = "u";
  // A marker that the list test searches for, to prove that passwords do not reach the output.
  c.Password = "s3cret-password";
  c.SSLMode = "disable";
  return c;
}

// A lookup ignores case and also accepts an id. When several names match, the first in sort order
// wins, even over an exact match: "prod" resolves to "Prod", so the second connection is reachable
// by its id alone.
TEST_F(McpFixture, ResolveByNameOrIdAndListConnections) {
  auto prod = store_->Save(Unreachable("Prod", 1));
  auto prodLower = store_->Save(Unreachable("prod", 2));
  // Unicode folds the Kelvin sign to k, so "KILO" below finds this name; folding ASCII letters
  // only would miss it.
  auto kelvin = store_->Save(Unreachable("\xE2\x84\xAA" "ilo", 3));  // KELVIN SIGN
  ASSERT_TRUE(prod && prodLower && kelvin);
  // Relies on two things: a failed run_query still records the connection it picked, and the
  // newest entry comes first in the history. The argument is pasted into the JSON unescaped, so it
  // must not contain quotes or backslashes.
  auto resolvedTo = [&](const std::string& arg) {
    auto r = server_->CallTool(
        base::Context(), "run_query",
        std::string_view(R"({"connection":")" + arg + R"(","sql":"select 1"})"));
    EXPECT_FALSE(r);
    auto h = store_->History();
    EXPECT_TRUE(h && !h->empty());
    return h && !h->empty() ? h->front().ConnectionID : std::string();
  };
  EXPECT_EQ(resolvedTo("PROD"), prod->ID);  // "Prod" sorts before "prod"
  EXPECT_EQ(resolvedTo("prod"), prod->ID);
  EXPECT_EQ(resolvedTo(prodLower->ID), prodLower->ID);
  EXPECT_EQ(resolvedTo("KILO"), kelvin->ID);

  // A failed run leaves its history entry: error text, 0 rows, 0 ms, source mcp.
  auto h = store_->History();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->front().Source, "mcp");
  EXPECT_EQ(h->front().Rows, 0);
  EXPECT_EQ(h->front().DurationMS, 0);
  EXPECT_FALSE(h->front().Error.empty());
  EXPECT_EQ(h->front().SQL, "select 1");
  // YYYY-MM-DDTHH:MM:SSZ has 20 characters, so this leaves no room for fractions of a second or a
  // numeric offset.
  EXPECT_EQ(h->front().At.size(), 20u);
  EXPECT_TRUE(h->front().At.ends_with("Z"));

  auto miss = server_->CallTool(base::Context(), "table_stats",
                                std::string_view(R"({"connection":"staging\"1"})"));
  ASSERT_FALSE(miss);
  // The name is decoded from the arguments and escaped again for the message. The saved names
  // follow in byte order: P is 0x50, p is 0x70 and the Kelvin sign starts with 0xE2.
  EXPECT_EQ(miss.error().Message(),
            "connection \"staging\\\"1\" not found; saved connections: Prod, prod, "
            "\xE2\x84\xAA" "ilo");

  // The list: name, host, port, database, user; sshTunnel only when on;
  // never a secret.
  auto list = server_->CallTool(base::Context(), "list_connections", std::nullopt);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->find("s3cret"), std::string::npos);
  // Members keep the order name, host, port, database, user, so this output must not go through
  // the key sorting used for replies.
  EXPECT_TRUE(list->starts_with("[\n {\n  \"name\": \"Prod\",\n  \"host\": \"127.0.0.1\",\n  "
                                "\"port\": 1,\n  \"database\": \"db\",\n  \"user\": \"u\"\n },"))
      << *list;
  auto ssh = Unreachable("tunnel", 4);
  ssh.SSHEnabled = true;
  ssh.SSHHost = "bastion";
  ssh.SSHUser = "me";
  ASSERT_TRUE(store_->Save(ssh));
  list = server_->CallTool(base::Context(), "list_connections", std::nullopt);
  ASSERT_TRUE(list);
  // The closing brace right after sshTunnel shows that neither the SSH host nor the SSH user
  // follows it.
  EXPECT_NE(list->find("\"user\": \"u\",\n  \"sshTunnel\": true\n }"), std::string::npos) << *list;
}

// Only the first dot separates schema from table, so "a.b.c" becomes "a" and "b.c". Letter case is
// kept. An embedded quote is doubled, which keeps the whole text a single identifier instead of
// ending it early.
TEST(McpQuoteQualified, Cases) {
  EXPECT_EQ(mcp::QuoteQualified("users"), "\"users\"");
  EXPECT_EQ(mcp::QuoteQualified("public.Users"), "\"public\".\"Users\"");
  EXPECT_EQ(mcp::QuoteQualified("a.b.c"), "\"a\".\"b.c\"");
  EXPECT_EQ(mcp::QuoteQualified("x\"; drop table t; --"), "\"x\"\"; drop table t; --\"");
  EXPECT_EQ(mcp::QuoteQualified("s."), "\"s\".\"\"");
}

// Folding maps one code point to one code point. Long s matches S and both sigmas match, but ß
// does not match "ss", as that would change the length.
TEST(McpText, CaseFoldingAndLowering) {
  EXPECT_TRUE(base::EqualFoldUnicode("Prod", "pROD"));
  EXPECT_TRUE(base::EqualFoldUnicode("\xC5\xBF", "S"));                  // long s
  EXPECT_TRUE(base::EqualFoldUnicode("\xCF\x82", "\xCE\xA3"));           // final sigma, capital sigma
  EXPECT_TRUE(base::EqualFoldUnicode("\xC3\x84rger", "\xC3\xA4RGER"));   // Ä, ä
  EXPECT_FALSE(base::EqualFoldUnicode("\xC4\xB1", "i"));                 // dotless i stays apart
  EXPECT_FALSE(base::EqualFoldUnicode("prod", "prod "));
  EXPECT_FALSE(base::EqualFoldUnicode("stra\xC3\x9F" "e", "strasse"));   // no full folding
  EXPECT_EQ(base::LowerUnicode("PUBLIC.\xC3\x9CSERS"), "public.\xC3\xBCsers");
  // The result is a plain i without a combining dot, again one code point for one. In the next
  // check an invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(base::LowerUnicode("\xC4\xB0"), "i");  // capital I with dot above
  EXPECT_EQ(base::LowerUnicode("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(McpRawJSON, ValidateAndCompact) {
  using mcp::rawjson::Kind;
  // The result is the kind of the outermost value; blanks around it are allowed, a second value
  // behind it is not.
  EXPECT_EQ(mcp::rawjson::Validate(" {\"a\":[1,{\"b\":null}]} "), Kind::Object);
  EXPECT_EQ(mcp::rawjson::Validate("-0.5e+3"), Kind::Number);
  for (std::string bad : {"", " ", "01", "1.", "-", "[1,]", "{\"a\"}", "{\"a\":1,}", "tru",
                          "\"\\x\"", "\"\\u12g4\"", "{} {}", "[", "nul", "{1:2}"})
    EXPECT_FALSE(mcp::rawjson::Validate(bad)) << bad;
  // The brackets are balanced, so nothing but the nesting depth of 20000 can be the reason for
  // refusal.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  EXPECT_FALSE(mcp::rawjson::Validate(deep));  // refused, not a stack overflow
  // Blanks go only outside strings. The escaped quote must not be taken for the end of the string,
  // or the blank before y would be lost.
  EXPECT_EQ(mcp::rawjson::Compact("{ \"a b\" : [ 1 , \"x\\\" y\" ] }"),
            "{\"a b\":[1,\"x\\\" y\"]}");
  EXPECT_EQ(mcp::rawjson::Compact("\"\xFF\""), "\"\\ufffd\"");
  // The pair d83d, de00 combines to 0x10000 + (0x3d << 10) + 0x200 = U+1F600, four bytes in UTF-8.
  // The lone surrogate d800 has no such partner and becomes U+FFFD.
  EXPECT_EQ(mcp::rawjson::DecodeString("\"\\ud83d\\ude00 \\ud800 \\u00e9\""),
            "\xF0\x9F\x98\x80 \xEF\xBF\xBD \xC3\xA9");
}

TEST(McpJSONOut, IndentedLayout) {
  json::object o;
  o["b"] = json::array{};
  o["a"] = json::object{};
  o["c"] = json::array{1, "x"};
  // Each level adds one space, empty containers stay on one line, and b stays ahead of a because
  // sorting is off.
  EXPECT_EQ(mcp::EncodeJSON(o, {1, false}), "{\n \"b\": [],\n \"a\": {},\n \"c\": [\n  1,\n  \"x\"\n ]\n}");
}

}  // namespace
}  // namespace quelt::mcptest
