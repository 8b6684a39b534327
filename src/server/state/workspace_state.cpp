/*
 * Holds the current workspace and the paths derived from it, and moves all of them together on a
 * switch. Getters return copies, so a value stays usable after a later switch but may then be out
 * of date; code that needs several paths to agree takes Current rather than separate getters.
 * Switch checks the directory first, so a refused one changes nothing, then swaps the paths, then
 * tells the other dependencies.
 */
#include "server/state/workspace_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/strings.h"
#include "base/files.h"
#include "config/globaldir.h"
#include "server/state/workspace_files.h"
#include "term/term.h"

namespace quelt::server {

WorkspaceState::WorkspaceState(std::string workspace, std::string localDir, std::string globalDir, Deps deps)
    : globalDir_(std::move(globalDir)), deps_(std::move(deps)) {
  // No lock here: no other thread can have the object yet.
  paths_.workspace = std::move(workspace);
  paths_.localDir = std::move(localDir);
  paths_.uiStateFile = UIStateFilePath(paths_.workspace, globalDir_);
  paths_.scriptsDir = ScriptsDirPath(paths_.workspace, globalDir_);
  paths_.eventLogFile = EventLogFilePath(paths_.workspace, globalDir_);
}

std::string WorkspaceState::Workspace() const {
  std::shared_lock lk(mu_);
  return paths_.workspace;
}
std::string WorkspaceState::LocalDir() const {
  std::shared_lock lk(mu_);
  return paths_.localDir;
}
std::string WorkspaceState::UIStatePath() const {
  std::shared_lock lk(mu_);
  return paths_.uiStateFile;
}
std::string WorkspaceState::ScriptsPath() const {
  std::shared_lock lk(mu_);
  return paths_.scriptsDir;
}
std::string WorkspaceState::EventLogPath() const {
  std::shared_lock lk(mu_);
  return paths_.eventLogFile;
}
WorkspaceState::Paths WorkspaceState::Current() const {
  std::shared_lock lk(mu_);
  return paths_;
}

base::Status WorkspaceState::Switch(const std::string& dir) {
  if (dir.empty()) return base::Fail("no directory given");
  // stat reads up to the first NUL, so without this check a different, shorter path could be
  // checked than the one stored.
  if (auto st = base::CheckNoNulField("dir", dir); !st) return st;
  auto abs = base::AbsPath(dir);
  if (!abs) return base::Fail(abs.error());
  std::string path = *abs;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::FailErrno("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} is not a directory", path);

  {
    std::unique_lock lk(mu_);
    paths_.workspace = path;
    paths_.localDir = path + "/.quelt";
    paths_.uiStateFile = UIStateFilePath(path, globalDir_);
    paths_.scriptsDir = ScriptsDirPath(path, globalDir_);
    paths_.eventLogFile = EventLogFilePath(path, globalDir_);
    if (deps_.settings) deps_.settings->SetLocalDir(paths_.localDir);
    // A discovery scan that read the old workspace must not be installed.
    deps_.eph->BumpGeneration();
  }
  // New shells follow the workspace; the switch closes every terminal.
  if (deps_.term) deps_.term->SetWorkspace(path);
  config::SweepLocalTemps(path + "/.quelt");  // left by saves a crash cut short
  // SetDiscovered hands back the ids whose sessions must go; without an engine the connections are
  // still dropped.
  for (const auto& id : deps_.eph->SetDiscovered({}))
    if (deps_.engine) deps_.engine->CloseSessionsFor(id);
  deps_.eph->ResetScan();
  // A failure to record the directory is ignored, as the switch has already taken effect.
  if (deps_.store) (void)deps_.store->RememberRecentDir(path);
  return {};
}

}  // namespace quelt::server
