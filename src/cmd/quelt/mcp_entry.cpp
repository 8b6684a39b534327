// `quelt mcp`: the MCP server over standard input and output is not part of
// this build yet.
#include "cmd/quelt/fatal.h"
#include "cmd/quelt/startup.h"

namespace quelt::cli {

int McpMain(const std::vector<std::string>&) { Fatal("mcp: not available in this build"); }

}  // namespace quelt::cli
