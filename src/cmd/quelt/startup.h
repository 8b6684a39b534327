// What start-up builds before serving, handed whole to the serving steps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quelt/cli.h"
#include "config/appsettings.h"
#include "config/connection.h"
#include "config/store.h"
#include "secrets/keyring.h"

namespace quelt::cli {

struct Startup {
  CommandLine cl;
  std::string workspace;  // absolute when it could be made so; may be empty
  // The "env" connection from the flags, PG* variables and the password
  // file; registered with the server as an ephemeral connection.
  std::optional<config::Connection> envConnection;
  bool envFromCLI = false;  // any connection input came from the command line
  std::string exeDir;       // empty when unknown
  std::string globalDir;
  std::string localDir;  // .quelt in the workspace; empty without a workspace
  std::shared_ptr<secrets::Keyring> keyring;
  std::shared_ptr<config::Store> store;
  std::shared_ptr<config::AppSettings> settings;
};

// The serving half of start-up (query engine, terminals, server, signals,
// listening, the ready line, opening the UI) and the shutdown order.
// Returns the process's exit status.
int RunServer(Startup& s);

// `quelt mcp [flags]`: the MCP server over standard input and output.
int MCPMain(const std::vector<std::string>& args);

}  // namespace quelt::cli
