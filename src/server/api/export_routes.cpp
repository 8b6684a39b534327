/*
 * Dumps a connection's database to a path on the server's own disk, loads one back, and reports
 * the client tools that were detected. Both database handlers look up the connection first, then
 * decode the body, then run the work to its end before they answer, so its outcome still decides
 * the status. An export's format is named by the client, while an import's is found by examining
 * the input file. A dump or load that fails answers 502.
 */
#include "server/api/export_routes.h"

#include <sys/stat.h>

#include <optional>

#include "base/strings.h"
#include "db/dump/export.h"
#include "db/dump/import.h"
#include "db/dump/tools.h"
#include "db/exec/readonly/transaction_check.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

// The handlers capture this object's address, so it must outlive the router's use of them.
void ExportRoutes::Register(Router& router) {
  router.Handle("GET /api/tools", [this](ResponseWriter& w, Request& r) { HandleTools(w, r); });
  router.Handle("POST /api/connections/{id}/export", [this](ResponseWriter& w, Request& r) { HandleExport(w, r); });
  router.Handle("POST /api/connections/{id}/import", [this](ResponseWriter& w, Request& r) { HandleImport(w, r); });
}

void ExportRoutes::HandleTools(ResponseWriter& w, Request& r) { WriteJSON(w, 200, db::ToolsToJSON(db::DetectTools())); }

void ExportRoutes::HandleExport(ResponseWriter& w, Request& r) {
  auto c = conns_.Or404(w, r.PathValue("id"));
  if (!c) return;
  std::string outputPath, format;
  bool schemaOnly = false, dataOnly = false;
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("outputPath", outputPath); !st) return st;
        if (auto st = base::CheckNoNulField("outputPath", outputPath); !st) return st;
        if (auto st = f.Str("format", format); !st) return st;
        if (auto st = f.Bool("schemaOnly", schemaOnly); !st) return st;
        return f.Bool("dataOnly", dataOnly);
      }))
    return;
  // An empty path is the export's own failure: the tool-based export first
  // reports a missing pg_dump, then the missing path.
  // The native export also names what it left out (the custom archive is
  // the complete copy): leftOut, a list of {kind, name}.
  std::optional<json::array> leftOut;
  // Starts as success, so a native export that works leaves it untouched, and both branches share
  // the error answer below.
  base::Status st;
  // Just the exact word "custom" takes the tool-based way; an empty or unknown format reaches the
  // native export, which gets the word as it came.
  if (format == "custom") {
    st = db::Export(*engine_, r.ctx, outputPath, format, schemaOnly, dataOnly, *c);
  } else if (auto left = db::NativeExport(*engine_, r.ctx, outputPath, format, schemaOnly, dataOnly, *c); !left) {
    st = std::unexpected(left.error());
  } else {
    // Set even when nothing was left out: a native export then answers an empty list, a custom one
    // has no such key.
    leftOut.emplace();
    for (const auto& x : *left) leftOut->push_back(json::object{{"kind", x.kind}, {"name", x.name}});
  }
  if (!st) {
    WriteError(w, 502, st.error());
    return;
  }
  json::object o{{"path", outputPath}};
  struct stat sb;
  // Only a bonus: when the stat fails, the answer merely lacks "bytes".
  if (::stat(outputPath.c_str(), &sb) == 0) o["bytes"] = static_cast<int64_t>(sb.st_size);
  if (leftOut) o["leftOut"] = std::move(*leftOut);
  WriteJSON(w, 200, o);
}

void ExportRoutes::HandleImport(ResponseWriter& w, Request& r) {
  auto c = conns_.Or404(w, r.PathValue("id"));
  if (!c) return;
  // The connection's or the engine's read-only mark is enough to refuse, before the body is
  // decoded.
  if (auto ro = db::RefuseWhenReadOnly(c->ReadOnly || engine_->ReadOnly(), "import"); !ro)
    return WriteError(w, 403, ro.error());
  std::string inputPath;
  if (!DecodeBody(w, r, [&](const Fields& f) -> base::Status {
        if (auto st = f.Str("inputPath", inputPath); !st) return st;
        return base::CheckNoNulField("inputPath", inputPath);
      }))
    return;
  if (inputPath.empty()) {
    WriteError(w, 400, "an input path is required");
    return;
  }
  auto archive = db::IsCustomArchive(inputPath);
  if (!archive) {
    WriteError(w, 400, archive.error());
    return;
  }
  base::Status st = *archive ? db::Import(*engine_, r.ctx, inputPath, *c)
                             : db::NativeImport(*engine_, r.ctx, inputPath, *c);
  if (!st) {
    WriteError(w, 502, st.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

}  // namespace quelt::server
