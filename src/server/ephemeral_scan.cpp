// The lazy discovery rescan: every connection listing asks whether the
// workspace's discovery signature changed and only then scans again,
// replaces the discovered connections and closes the sessions of the ones
// that vanished or changed.
#include <cstdlib>

#include "discover/discover.h"
#include "server/server.h"

namespace quelt::server {

std::vector<std::string> Server::scanDirs() {
  std::string text = "config";
  if (opts_.AppSettings) {
    if (auto v = opts_.AppSettings->Get("discover.dirs", config::SettingKind::String))
      text = std::string(v->as_string());
  }
  return discover::ParseDirs(text);
}

void Server::rescanWorkspace() {
  // The generation is read before the workspace: a switch in between makes
  // this scan's result stale, and it is then not installed.
  uint64_t gen = eph_.generation();
  std::string ws = workspace();
  if (ws.empty()) return;
  std::vector<std::string> dirs = scanDirs();
  if (!eph_.needsRescan(discover::Signature(ws, dirs))) return;
  auto lookup = [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
  std::vector<ephemeralConn> entries;
  for (auto& c : discover::Scan(ws, dirs, lookup)) {
    ephemeralConn e;
    e.conn = std::move(c.Conn);
    e.conn.ID = c.ID;
    e.origin = "discovered";
    e.detail = std::move(c.Source);
    e.sourceFile = std::move(c.SourceFile);
    e.ecosystem = std::move(c.Ecosystem);
    e.warnings = std::move(c.Warnings);
    entries.push_back(std::move(e));
  }
  for (const auto& id : eph_.setDiscovered(entries, gen)) opts_.Engine->CloseSessionsFor(id);
}

}  // namespace quelt::server
