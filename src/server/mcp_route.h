// The handler behind the /mcp gate: MCP over HTTP on the workbench's own
// store and engine, never in read-only mode (a saved connection marked
// read-only stays read-only all the same).
#pragma once

#include <memory>
#include <string>

#include "config/store.h"
#include "db/session/engine.h"
#include "server/http.h"

namespace quelt::server {

// The MCP server's HTTP handler over the store and the engine, with the
// workbench's version text; an empty handler when either is missing.
Handler newMCPHandler(std::shared_ptr<config::Store> store, std::shared_ptr<db::Engine> engine,
                      std::string version);

}  // namespace quelt::server
