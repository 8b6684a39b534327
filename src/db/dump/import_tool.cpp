// The import of a custom archive through pg_restore.
#include "db/session/engine.h"
#include "db/dump/import.h"
#include "db/dump/tools.h"

namespace quelt::db {

std::vector<std::string> ImportArgs(const std::string& inputPath, const std::string& uri) {
  std::string path = inputPath;
  // pg_restore would take a leading "-" as an option, so "-a.dump" is passed as "./-a.dump", which
  // names the same file.
  if (!path.empty() && path.front() == '-') path = "./" + path;
  // The URI carries no password: RunTool hands it over in PGPASSWORD, and --no-password makes the
  // tool fail instead of prompting.
  return {"--no-password", "--dbname=" + uri, path};
}

base::Status Import(Engine& engine, const base::Context& ctx, const std::string& inputPath,
                    const config::Connection& c) {
  Tools tools = DetectTools();
  if (inputPath.empty()) return base::Fail("an input path is required");
  if (tools.pgRestore.empty())
    return base::Fail("pg_restore not found; install the PostgreSQL client tools to restore custom archives");
  auto ep = OpenToolEndpoint(ctx, c);
  if (!ep) return std::unexpected(ep.error());
  auto uri = ToolURI(*ep, c, engine.ReadOnly() || c.ReadOnly);
  if (!uri) {
    ep->close();
    return std::unexpected(uri.error());
  }
  base::Status st = RunTool(ctx, tools.pgRestore, ImportArgs(inputPath, *uri), c);
  // With SSH the tool dials through the tunnel that close releases, so this must wait until
  // RunTool has returned.
  ep->close();
  return st;
}

}  // namespace quelt::db
