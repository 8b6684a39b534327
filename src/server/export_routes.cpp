// Export and import of a database, and the client tools they may use. The
// server picks the implementation: the custom archive format goes through
// pg_dump and pg_restore, everything else through the engine's own plain
// SQL dump and script runner. Both run inside the request for as long as
// they last; a browser that goes away cancels them.
#include <sys/stat.h>

#include "db/dump/export.h"
#include "db/dump/import.h"
#include "db/dump/tools.h"
#include "server/respond.h"
#include "server/server.h"

namespace quelt::server {

namespace json = boost::json;

void Server::registerExportRoutes() {
  router_.Handle("GET /api/tools", [this](ResponseWriter& w, Request& r) { handleTools(w, r); });
  router_.Handle("POST /api/connections/{id}/export", [this](ResponseWriter& w, Request& r) { handleExport(w, r); });
  router_.Handle("POST /api/connections/{id}/import", [this](ResponseWriter& w, Request& r) { handleImport(w, r); });
}

void Server::handleTools(ResponseWriter& w, Request& r) { writeJSON(w, 200, db::ToolsToJSON(db::DetectTools())); }

void Server::handleExport(ResponseWriter& w, Request& r) {
  auto c = connectionOr404(w, r.PathValue("id"));
  if (!c) return;
  std::string outputPath, format;
  bool schemaOnly = false, dataOnly = false;
  if (!decodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("outputPath", outputPath); !st) return st;
        if (auto st = f.Str("format", format); !st) return st;
        if (auto st = f.Bool("schemaOnly", schemaOnly); !st) return st;
        return f.Bool("dataOnly", dataOnly);
      }))
    return;
  // An empty path is the export's own failure: the tool-based export first
  // reports a missing pg_dump, then the missing path.
  base::Status st = format == "custom"
                        ? db::Export(*opts_.Engine, r.ctx, outputPath, format, schemaOnly, dataOnly, *c)
                        : db::NativeExport(*opts_.Engine, r.ctx, outputPath, format, schemaOnly, dataOnly, *c);
  if (!st) {
    writeError(w, 502, st.error());
    return;
  }
  json::object o{{"path", outputPath}};
  struct stat sb;
  if (::stat(outputPath.c_str(), &sb) == 0) o["bytes"] = static_cast<int64_t>(sb.st_size);
  writeJSON(w, 200, o);
}

void Server::handleImport(ResponseWriter& w, Request& r) {
  auto c = connectionOr404(w, r.PathValue("id"));
  if (!c) return;
  std::string inputPath;
  if (!decodeBody(w, r, [&](const Fields& f) { return f.Str("inputPath", inputPath); })) return;
  if (inputPath.empty()) {
    writeError(w, 400, "an input path is required");
    return;
  }
  auto archive = db::IsCustomArchive(inputPath);
  if (!archive) {
    writeError(w, 400, archive.error());
    return;
  }
  base::Status st = *archive ? db::Import(*opts_.Engine, r.ctx, inputPath, *c)
                             : db::NativeImport(*opts_.Engine, r.ctx, inputPath, *c);
  if (!st) {
    writeError(w, 502, st.error());
    return;
  }
  writeJSON(w, 200, json::object{{"ok", true}});
}

}  // namespace quelt::server
