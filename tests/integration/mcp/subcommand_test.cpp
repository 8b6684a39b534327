// `quelt mcp` as a process: flags, exit statuses, the session file, and
// what standard output carries.
#include <dirent.h>

#include "agent.h"

namespace quelt::mcpint {
namespace {

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
    ::closedir(d);
  }
  return out;
}

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

TEST(McpSubcommand, EmptyInputEndsCleanly) {
  Sandbox sb;
  auto r = sb.Run({"mcp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Nothing but the hint that there is nothing to offer yet.
  EXPECT_TRUE(r.err.starts_with("quelt mcp: no saved connections")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  // The session folder was made for the file, and the file is gone again.
  EXPECT_TRUE(Exists(sb.GlobalDir() + "/mcp-sessions"));
  EXPECT_TRUE(Entries(sb.GlobalDir() + "/mcp-sessions").empty());
}

TEST(McpSubcommand, Flags) {
  Sandbox sb;
  for (std::string help : {"-h", "-help", "--help", "--h"}) {
    auto r = sb.Run({"mcp", help});
    // Asked for, the usage is the answer: standard output.
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.err, "") << help;
    EXPECT_TRUE(r.out.starts_with("Usage of quelt mcp:\n")) << r.out;
    EXPECT_NE(r.out.find("read-only"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("run every statement with read only transaction semantics"),
              std::string::npos)
        << r.out;
  }
  auto r = sb.Run({"mcp", "-verbose"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("-verbose"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage of quelt mcp:"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(sb.GlobalDir() + "/mcp-sessions"));  // the store was never opened
  // Flags are read in order: a bad one before -h is still an error, and a
  // -h before a bad one asks for the usage.
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"mcp", "-read-only=maybe"}, 2},   {{"mcp", "-read-only=maybe", "-h"}, 2},
      {{"mcp", "-read-only=", "--h"}, 2}, {{"mcp", "-verbose", "-h"}, 2},
      {{"mcp", "-h", "-verbose"}, 0},     {{"mcp", "-read-only", "-h=1"}, 0},
  };
  for (const auto& [args, status] : cases) {
    r = sb.Run(args);
    EXPECT_EQ(r.status, status) << args[1] << " " << args.back() << ": " << r.err;
    EXPECT_NE((status == 0 ? r.out : r.err).find("Usage of quelt mcp:"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists(sb.GlobalDir() + "/mcp-sessions"));

  // Words after the flags are ignored.
  r = sb.Run({"mcp", "--read-only", "extra", "-verbose"},
             "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpSubcommand, SessionFileWhileServing) {
  for (auto [flags, readOnly] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{}, false}, {{"-read-only"}, true}, {{"--read-only"}, true}, {{"-read-only=false"}, false}}) {
    Sandbox sb;
    Agent a(sb, flags);
    // The first reply proves serving has begun, so the file is there.
    auto init = a.Call(1, "initialize", boost::json::object{{"protocolVersion", "2025-06-18"}});
    EXPECT_EQ(init.at("result").at("serverInfo").at("name").as_string(), "quelt");
    std::string text = ReadText(sb.SessionFile(a.pid()));
    auto rec = boost::json::parse(text).as_object();
    EXPECT_EQ(rec.at("pid").as_int64(), a.pid());
    EXPECT_EQ(rec.at("readOnly").as_bool(), readOnly) << text;
    EXPECT_TRUE(rec.at("startedAt").as_string().ends_with("Z")) << text;

    // The workbench's listing sees the process.
    auto store = sb.Store();
    ASSERT_TRUE(store);
    auto live = store->ActiveMCPSessions();
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 1u);

    auto list = a.Call(2, "tools/list", nullptr);
    std::string runQuery(list.at("result").at("tools").at(2).at("description").as_string());
    EXPECT_EQ(runQuery.find("read only mode") != std::string::npos, readOnly) << runQuery;

    EXPECT_EQ(a.CloseAndWait(), 0);
    EXPECT_EQ(a.Rest(), "");
    EXPECT_FALSE(Exists(sb.SessionFile(a.pid())));
  }
}

TEST(McpSubcommand, FatalErrors) {
  {
    // The global directory cannot be created: .quelt beside the binary is a
    // file, and so is quelt in the configuration directory.
    Sandbox sb;
    WriteText(sb / "app/.quelt", "");
    WriteText(sb / "cfg/quelt", "");
    auto r = sb.Run({"mcp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("quelt: config: ")) << r.err;
  }
  {
    // A line over 8 MiB ends serving; earlier lines were answered.
    Sandbox sb;
    std::string in = "{\"id\":1,\"method\":\"ping\"}\n" + std::string(8u << 20, ' ') + "\n";
    auto r = sb.Run({"mcp"}, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    // One fatal line, after the hint that no connection is saved.
    std::string fatal = r.err.substr(r.err.find("quelt: "));
    EXPECT_TRUE(fatal.starts_with("quelt: mcp: ")) << r.err;
    EXPECT_EQ(fatal.find('\n'), fatal.size() - 1) << r.err;
    EXPECT_TRUE(Entries(sb.GlobalDir() + "/mcp-sessions").empty());
  }
}

}  // namespace
}  // namespace quelt::mcpint
