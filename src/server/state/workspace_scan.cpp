/*
 * Keeps the discovered connections in step with the workspace: Rescan builds a signature from the
 * workspace and the folders, scans only when the ephemeral set asks for it, and hands the result
 * over with the generation it started from. The ids that come back have their sessions closed.
 */
#include "server/state/workspace_scan.h"

#include <cstdlib>

#include "discover/discover.h"

namespace quelt::server {

std::vector<std::string> WorkspaceScan::ScanDirs() {
  // Kept as the folder text when Get returns nothing for the setting.
  std::string text = "config";
  if (settings_) {
    if (auto v = settings_->Get("discover.dirs", config::SettingKind::String))
      text = std::string(v->as_string());
  }
  return discover::ParseDirs(text);
}

void WorkspaceScan::Rescan() {
  // The generation is read before the workspace: a switch in between makes
  // this scan's result stale, and it is then not installed.
  uint64_t gen = eph_.Generation();
  std::string ws = ws_.Workspace();
  if (ws.empty()) return;
  std::vector<std::string> dirs = ScanDirs();
  if (!eph_.NeedsRescan(discover::Signature(ws, dirs))) return;
  auto lookup = [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    // getenv returns null for an unset variable, which becomes empty text.
    return v ? v : "";
  };
  std::vector<EphemeralConn> entries;
  for (auto& c : discover::Scan(ws, dirs, lookup)) {
    EphemeralConn e;
    e.conn = std::move(c.Conn);
    e.conn.ID = c.ID;
    e.origin = "discovered";
    e.detail = std::move(c.Source);
    e.sourceFile = std::move(c.SourceFile);
    e.ecosystem = std::move(c.Ecosystem);
    e.warnings = std::move(c.Warnings);
    entries.push_back(std::move(e));
  }
  for (const auto& id : eph_.SetDiscovered(entries, gen)) engine_->CloseSessionsFor(id);
}

}  // namespace quelt::server
