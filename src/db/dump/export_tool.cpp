// The export through pg_dump.
#include <unistd.h>

#include "db/session/engine.h"
#include "db/dump/export.h"
#include "db/dump/dumpio.h"
#include "db/dump/tools.h"

namespace quelt::db {

std::vector<std::string> ExportArgs(const std::string& outputPath, const std::string& format,
                                    bool schemaOnly, bool dataOnly, const std::string& uri) {
  // With --no-password pg_dump fails instead of waiting at a prompt. Any format other than
  // "custom", an empty one included, gives a plain script.
  std::vector<std::string> args = {"--no-password", "--file=" + outputPath,
                                   format == "custom" ? "--format=custom" : "--format=plain"};
  if (schemaOnly) args.push_back("--schema-only");
  if (dataOnly) args.push_back("--data-only");
  // The URI is the one positional argument, which pg_dump takes as the database to connect to.
  args.push_back(uri);
  return args;
}

base::Status Export(Engine& engine, const base::Context& ctx, const std::string& outputPath,
                    const std::string& format, bool schemaOnly, bool dataOnly,
                    const config::Connection& c) {
  Tools tools = DetectTools();
  // Both checks come before the endpoint is opened, so these returns have nothing to close.
  if (tools.pgDump.empty()) return base::Fail("pg_dump not found; install the PostgreSQL client tools");
  if (outputPath.empty()) return base::Fail("an output path is required");
  auto ep = OpenToolEndpoint(ctx, c);
  if (!ep) return std::unexpected(ep.error());
  // pg_dump creates its output before it connects; it writes a file of its
  // own that replaces the target only after a clean exit.
  std::string tmp = TempOutputName(outputPath);
  // Either flag is enough: a read-only engine passes true even when c.ReadOnly is false.
  auto uri = ToolURI(*ep, c, engine.ReadOnly() || c.ReadOnly);
  if (!uri) {
    ep->close();
    return std::unexpected(uri.error());
  }
  base::Status st = RunTool(ctx, tools.pgDump, ExportArgs(tmp, format, schemaOnly, dataOnly, *uri), c);
  // The endpoint must outlive the tool's run, as the URI is built from it; closing before the
  // status is checked covers success and failure alike.
  ep->close();
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return CommitOutput(tmp, outputPath);
}

}  // namespace quelt::db
