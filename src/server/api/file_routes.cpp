/*
 * Lists, reads and changes files beneath named roots for the page. A root's name is turned into a
 * folder, the request's path is confined to it, and the work then goes through descriptors: first
 * the root, then the parent folder, then a name within that parent. Keeping this order means that
 * a path changed between two steps cannot redirect a later one that already holds its descriptor.
 * The schema root can be listed and read, but the changing handlers turn it away. The settings
 * root stands for two fixed files and works for reading and writing alone.
 */
#include "server/api/file_routes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "base/strings.h"
#include "base/files.h"
#include "base/quote.h"
#include "schemasnap/manager.h"
#include "server/state/fileroots.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

// The handlers capture this object's address, so it must outlive the router's use of them.
void FileRoutes::Register(Router& router) {
  router.Handle("GET /api/files", [this](ResponseWriter& w, Request& r) { HandleFilesList(w, r); });
  router.Handle("GET /api/files/read", [this](ResponseWriter& w, Request& r) { HandleFilesRead(w, r); });
  router.Handle("POST /api/files/write", [this](ResponseWriter& w, Request& r) { HandleFilesWrite(w, r); });
  router.Handle("POST /api/files/mkdir", [this](ResponseWriter& w, Request& r) { HandleFilesMkdir(w, r); });
  router.Handle("POST /api/files/rename", [this](ResponseWriter& w, Request& r) { HandleFilesRename(w, r); });
  router.Handle("POST /api/files/copy", [this](ResponseWriter& w, Request& r) { HandleFilesCopy(w, r); });
  router.Handle("POST /api/files/delete", [this](ResponseWriter& w, Request& r) { HandleFilesDelete(w, r); });
}

// An empty name means the workspace. "settings" is unknown here, so the handlers that come
// straight to this method refuse it. The connection matters to the schema root alone, which is why
// the changing handlers can pass an empty one after turning schema away. A root that has no folder
// at present is an error, not an empty path.
base::Result<std::string> FileRoutes::RootDir(const std::string& root, const std::string& connID) {
  if (root == "schema") {
    if (connID.empty()) return base::Fail("the schema root needs a connection");
    auto c = conns_.Get(connID);
    if (!c) return base::Fail(c.error());
    std::string dir = snap_.CurrentDir(schemasnap::Manager::Key(*c));
    if (dir.empty()) return base::Fail("schema snapshots need a global quelt dir");
    return dir;
  }
  if (root == "scripts") {
    std::string dir = ws_.ScriptsPath();
    if (dir.empty()) return base::Fail("scripts need a workspace directory and a global quelt dir");
    return dir;
  }
  if (root == "workspace" || root.empty()) {
    std::string dir = ws_.Workspace();
    if (dir.empty()) return base::Fail("no workspace directory; start quelt in a directory");
    return dir;
  }
  return base::Failf("unknown file root {}", base::Quote(root));
}

// The settings names are compared whole, before any folder is looked up, so no other path gets
// through under that root. When settings_ is null the file name stays empty and the call fails; a
// success for "settings" therefore proves the pointer is set, and OpenRootOf relies on that.
base::Result<ConfinedPath> FileRoutes::FilePath(const std::string& root, const std::string& connID,
                                                const std::string& path) {
  if (root == "settings") {
    std::string file;
    if (path == "local/settings.json") {
      file = settings_ ? settings_->LocalPath() : "";
      if (file.empty()) return base::Fail("no settings file for this directory");
    } else if (path == "global/settings.json") {
      file = settings_ ? settings_->GlobalPath() : "";
      if (file.empty()) return base::Fail("no global settings file");
    } else {
      return base::Fail("unknown settings file");
    }
    // Confined to the file's own folder, and never through a link: the
    // local file's folder comes with the workspace, whose repository may
    // hold `.quelt -> /elsewhere` or `settings.json -> ~/.ssh/id_key`.
    size_t slash = file.rfind('/');
    // "/a/b/settings.json" splits into the folder "/a/b" and the name "settings.json". A file
    // directly under "/" has its slash at 0, where the plain cut would give an empty folder, so
    // "/" is put in.
    ConfinedPath p{file, slash == 0 ? "/" : file.substr(0, slash), file.substr(slash + 1)};
    p.noFollowLast = true;
    return p;
  }
  auto dir = RootDir(root, connID);
  if (!dir) return base::Fail(dir.error());
  return ConfineTo(*dir, path);
}

namespace {

// 400 for a path that a link swapped in would have carried out of the
// root, else the given status.
int StatusFor(const base::Error& e, int otherwise) { return e.Message() == kEscapesRoot ? 400 : otherwise; }

// The root of p opened; for a change, a root that does not exist yet (the
// scripts folder, the global folder) is made first.
base::Result<base::Fd> OpenRootFor(const ConfinedPath& p, bool create) {
  if (create)
    if (auto st = base::MakeDirs(p.realRoot, 0755); !st) return std::unexpected(st.error());
  return OpenRoot(p);
}

}  // namespace

// The folder of a file root's path: the settings files' folders through the
// settings' own descriptor (the workspace's .quelt never through a link).
base::Result<base::Fd> FileRoutes::OpenRootOf(const std::string& root, const std::string& path,
                                              const ConfinedPath& p, bool create) {
  // settings_ is used unchecked below because p comes from a FilePath call that succeeded with the
  // same root and path. For the same reason a path other than the local one can only be the global
  // one.
  if (root != "settings") return create ? OpenRootFor(p, true) : OpenRoot(p);
  return settings_->OpenScopeDir(path == "local/settings.json" ? "local" : "global", create);
}

void FileRoutes::HandleFilesList(ResponseWriter& w, Request& r) {
  std::string root = r.Query("root");
  for (const char* key : {"root", "conn"})
    if (auto st = base::CheckNoNulField(key, r.Query(key)); !st) return WriteError(w, 400, st.error());
  auto dir = RootDir(root, r.Query("conn"));
  if (!dir) {
    WriteError(w, 404, dir.error());
    return;
  }
  std::string glob;
  // These two roots hold SQL, so the client's own glob is ignored for them; the answer's "glob"
  // tells which pattern was used.
  if (root == "scripts" || root == "schema") glob = "**/*.sql";
  else glob = r.Query("glob");
  if (glob.empty()) glob = kDefaultFileGlobs;
  // A snapshot lists every object it holds; only workspace roots are capped.
  FileListing list = root == "schema" ? ListFiles(*dir, GlobsToRegexps(glob), SIZE_MAX)
                                      : ListFiles(*dir, GlobsToRegexps(glob));
  // An empty listing is answered as null, not as an empty array.
  json::value files = nullptr;
  if (!list.files.empty()) {
    json::array arr;
    arr.reserve(list.files.size());
    for (const auto& e : list.files) {
      json::object o{{"path", e.Path}, {"size", e.Size}};
      if (e.Dir) o["dir"] = true;
      arr.push_back(std::move(o));
    }
    files = std::move(arr);
  }
  WriteJSON(w, 200,
            json::object{{"workspace", *dir}, {"glob", glob}, {"files", std::move(files)}, {"truncated", list.truncated}});
}

void FileRoutes::HandleFilesRead(ResponseWriter& w, Request& r) {
  std::string root = r.Query("root");
  for (const char* key : {"root", "conn"})
    if (auto st = base::CheckNoNulField(key, r.Query(key)); !st) return WriteError(w, 400, st.error());
  auto path = FilePath(root, r.Query("conn"), r.Query("path"));
  if (!path) {
    WriteError(w, 400, path.error());
    return;
  }
  auto rootFd = OpenRootOf(root, r.Query("path"), *path, false);
  // Must come before the missing-file handling: a settings folder that is a link would otherwise
  // count as absent and be answered as empty settings.
  if (!rootFd && rootFd.error().Is(base::kIsSymlink)) return WriteError(w, 400, rootFd.error());
  // A root that cannot be opened counts as missing from the start, so an absent folder and an
  // absent file end the same way below.
  bool tooLarge = false, missing = !rootFd;
  auto content = rootFd ? ReadFileCapped(rootFd->Get(), *path, kFileReadCap, &tooLarge, &missing)
                        : base::Result<std::string>(std::unexpected(rootFd.error()));
  if (!content) {
    // Settings not written yet read as an empty JSON object with status 200, so the page has valid
    // text to start from.
    if (missing && root == "settings") {
      WriteJSON(w, 200, json::object{{"content", "{}\n"}});
      return;
    }
    // The first match wins: a path leading out or through a link is 400, then an oversized file
    // 413, then an absent one 404. An error whose text begins with "stat " also counts as absent,
    // so that wording matters here.
    int status = 500;
    if (content.error().Message() == kEscapesRoot || content.error().Is(base::kIsSymlink)) status = 400;
    else if (tooLarge) status = 413;
    else if (missing || content.error().Message().rfind("stat ", 0) == 0) status = 404;
    WriteError(w, status, content.error());
    return;
  }
  WriteJSON(w, 200, json::object{{"content", *content}});
}

namespace {

// One shape for the bodies of all five changing requests. A key that was not sent leaves its
// string empty, and each handler checks the fields it needs; an empty root thus means the
// workspace.
struct FileBody {
  std::string path, from, to, content, root;
};

// Answers the error itself when it gives false. The content is left out of the NUL check because a
// file may hold such bytes, but a name ends up as a C string, where "a.sql" followed by NUL and
// "x" would be cut to "a.sql".
bool DecodeFileBody(ResponseWriter& w, Request& r, FileBody& b) {
  return DecodeBody(w, r, [&](const Fields& f) -> base::Status {
    for (auto [key, out] : {std::pair{"path", &b.path}, std::pair{"from", &b.from}, std::pair{"to", &b.to},
                            std::pair{"content", &b.content}, std::pair{"root", &b.root}})
      if (auto st = f.Str(key, *out); !st) return st;
    for (auto [key, value] : {std::pair{"path", &b.path}, std::pair{"from", &b.from}, std::pair{"to", &b.to},
                              std::pair{"root", &b.root}})
      if (auto st = base::CheckNoNulField(key, *value); !st) return st;
    return {};
  });
}

// Looks at the name itself, so a link counts as existing even when its target is gone.
bool NameExists(const ParentDir& d) {
  struct stat st;
  return ::fstatat(d.fd.Get(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

void FileRoutes::HandleFilesWrite(ResponseWriter& w, Request& r) {
  FileBody b;
  if (!DecodeFileBody(w, r, b)) return;
  if (b.root == "schema") return WriteError(w, 400, kSchemaReadOnly);
  if (b.root == "scripts" && !ScriptsFileOK(b.path)) return WriteError(w, 400, kScriptsSQLOnly);
  // No connection is needed, since the schema root was refused above.
  auto path = FilePath(b.root, "", b.path);
  if (!path) return WriteError(w, 400, path.error());
  // The root is a folder, so this gives the error that opening it for writing would have given.
  if (path->IsRoot()) return WriteError(w, 500, base::FailErrno("open " + path->path, EISDIR).error());
  // Writing may be the first use of a root: it is made here if absent, and the folders between it
  // and the file in the next step.
  auto rootFd = OpenRootOf(b.root, b.path, *path, true);
  if (!rootFd) return WriteError(w, rootFd.error().Is(base::kIsSymlink) ? 400 : 500, rootFd.error());
  auto parent = OpenParent(rootFd->Get(), *path, true);
  if (!parent) return WriteError(w, StatusFor(parent.error(), 500), parent.error());
  base::Status st;
  if (b.root == "settings") {
    // The settings' other writers hold this lock across read and write.
    std::string lockPath = b.path == "local/settings.json" ? settings_->LocalPath()
                                                           : settings_->GlobalPath();
    std::lock_guard lk(base::PathLock(lockPath));
    st = WriteFileContent(*parent, b.content);
  } else {
    // The lock is picked by path, so two writes to the same path through this handler take turns.
    std::lock_guard lk(base::PathLock(path->path));
    st = WriteFileContent(*parent, b.content);
  }
  if (!st) return WriteError(w, st.error().Is(kNotRegularFile) ? 400 : 500, st.error());
  WriteJSON(w, 200, json::object{{"ok", true}});
}

// Opens the wanted folder itself with creation on, rather than its parent. Unlike rename and copy
// it makes no check of its own for a name already in use, and the scripts root's rule on file
// names does not apply to folders.
void FileRoutes::HandleFilesMkdir(ResponseWriter& w, Request& r) {
  FileBody b;
  if (!DecodeFileBody(w, r, b)) return;
  if (b.root == "schema") return WriteError(w, 400, kSchemaReadOnly);
  auto dir = RootDir(b.root, "");
  if (!dir) return WriteError(w, 400, dir.error());
  auto p = ConfineTo(*dir, b.path);
  if (!p) return WriteError(w, 400, p.error());
  auto rootFd = OpenRootFor(*p, true);
  if (!rootFd) return WriteError(w, 500, rootFd.error());
  auto made = OpenDirBeneath(rootFd->Get(), p->rel, true, p->path);
  if (!made) return WriteError(w, StatusFor(made.error(), 500), made.error());
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void FileRoutes::HandleFilesRename(ResponseWriter& w, Request& r) {
  FileBody b;
  if (!DecodeFileBody(w, r, b)) return;
  if (b.root == "schema") return WriteError(w, 400, kSchemaReadOnly);
  auto dir = RootDir(b.root, "");
  if (!dir) return WriteError(w, 400, dir.error());
  // A link is renamed itself, not what it points to.
  auto from = ConfineTo(*dir, b.from, false);
  if (!from) return WriteError(w, 400, from.error());
  auto to = ConfineTo(*dir, b.to, false);
  if (!to) return WriteError(w, 400, to.error());
  if (from->IsRoot()) return WriteError(w, 400, "cannot rename the root folder");
  if (to->IsRoot()) return WriteError(w, 409, "a file with that name already exists");
  // Opened without being made: if the root is absent the source is too, hence the 404. One
  // descriptor serves both names, as they were confined to the same folder.
  auto rootFd = OpenRoot(*from);
  if (!rootFd) return WriteError(w, 404, base::FailErrno("stat " + from->path, ENOENT).error());
  auto fromDir = OpenParent(rootFd->Get(), *from, false);
  if (!fromDir) {
    if (fromDir.error().Message() == kEscapesRoot) return WriteError(w, 400, fromDir.error());
    return WriteError(w, 404, base::FailErrno("stat " + from->path, ENOENT).error());
  }
  if (b.root == "scripts") {
    struct stat st;
    if (::fstatat(fromDir->fd.Get(), fromDir->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return WriteError(w, 404, base::FailErrno("stat " + from->path, errno).error());
    // The new name is what is judged, and just for things that are not folders. As the stat does
    // not follow links, a link to a folder is held to the file rule too.
    if (!S_ISDIR(st.st_mode) && !ScriptsFileOK(b.to)) return WriteError(w, 400, kScriptsSQLOnly);
  }
  // The target's folders are made only now, after the source's folder was found, so a request
  // refused earlier leaves no new folders behind.
  auto toDir = OpenParent(rootFd->Get(), *to, true);
  if (!toDir) return WriteError(w, StatusFor(toDir.error(), 500), toDir.error());
  if (NameExists(*toDir)) return WriteError(w, 409, "a file with that name already exists");
  // Never replaces a target that appeared since the check above.
  int f = fromDir->fd.Get(), t = toDir->fd.Get();
  const char *fn = fromDir->name.c_str(), *tn = toDir->name.c_str();
  if (::renameat2(f, fn, t, tn, RENAME_NOREPLACE) != 0) {
    // Kept at once, because building the error text may change errno.
    int e = errno;
    if (e == EEXIST) return WriteError(w, 409, "a file with that name already exists");
    if (e != EINVAL && e != ENOSYS) return WriteError(w, 500, base::FailErrno("rename " + from->path, e).error());
    // A file system without the no-replace flag.
    if (::renameat(f, fn, t, tn) != 0)
      return WriteError(w, 500, base::FailErrno("rename " + from->path, errno).error());
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void FileRoutes::HandleFilesCopy(ResponseWriter& w, Request& r) {
  FileBody b;
  if (!DecodeFileBody(w, r, b)) return;
  if (b.root == "schema") return WriteError(w, 400, kSchemaReadOnly);
  auto dir = RootDir(b.root, "");
  if (!dir) return WriteError(w, 400, dir.error());
  // Unlike in rename, a link as the source is followed, so its target's content is copied; the
  // target name is still taken as it stands.
  auto from = ConfineTo(*dir, b.from);
  if (!from) return WriteError(w, 400, from.error());
  auto to = ConfineTo(*dir, b.to, false);
  if (!to) return WriteError(w, 400, to.error());
  if (from->IsRoot()) return WriteError(w, 400, "cannot copy the root folder");
  // Copying "/w/a" to "/w/a/b" would have the walk through the source meet its own output.
  if (PathWithin(to->path, from->path)) return WriteError(w, 400, "cannot copy a folder into itself");
  if (to->IsRoot()) return WriteError(w, 409, "a file with that name already exists");
  auto rootFd = OpenRoot(*from);
  if (!rootFd) return WriteError(w, 400, base::FailErrno("stat " + from->path, ENOENT).error());
  // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer. The type check and
  // the copy below both use this descriptor, so they concern the same file even if the path
  // changes meanwhile.
  base::Fd src(base::OpenBeneath(rootFd->Get(), from->rel, O_RDONLY | O_NONBLOCK));
  if (!src) {
    // EXDEV is how a confined open reports a path that leaves its root; it is told apart so the
    // client gets the same message as from the earlier check.
    if (errno == EXDEV) return WriteError(w, 400, kEscapesRoot);
    return WriteError(w, 400, base::FailErrno("stat " + from->path, errno).error());
  }
  struct stat st;
  if (::fstat(src.Get(), &st) != 0)
    return WriteError(w, 400, base::FailErrno("stat " + from->path, errno).error());
  if (b.root == "scripts" && !S_ISDIR(st.st_mode) && !ScriptsFileOK(b.to))
    return WriteError(w, 400, kScriptsSQLOnly);
  auto toDir = OpenParent(rootFd->Get(), *to, true);
  if (!toDir) return WriteError(w, StatusFor(toDir.error(), 500), toDir.error());
  if (NameExists(*toDir)) return WriteError(w, 409, "a file with that name already exists");
  if (auto s = CopyPath(src.Get(), st, from->path, *toDir); !s) {
    // The name may have been taken since the check above. The copy reports this only in its error
    // text, so the conflict is recognised by the system's wording for EEXIST; other failures are
    // 500.
    if (s.error().Message().find("File exists") != std::string::npos)
      return WriteError(w, 409, "a file with that name already exists");
    return WriteError(w, 500, s.error());
  }
  WriteJSON(w, 200, json::object{{"ok", true}});
}

// Deleting something whose root or parent folder is absent is a success, so a repeated request
// does no harm. A path that leads out of the root is still refused.
void FileRoutes::HandleFilesDelete(ResponseWriter& w, Request& r) {
  FileBody b;
  if (!DecodeFileBody(w, r, b)) return;
  if (b.root == "schema") return WriteError(w, 400, kSchemaReadOnly);
  auto dir = RootDir(b.root, "");
  if (!dir) return WriteError(w, 400, dir.error());
  // A link is removed itself; what it points to stays.
  auto p = ConfineTo(*dir, b.path, false);
  if (!p) return WriteError(w, 400, p.error());
  if (p->IsRoot()) return WriteError(w, 400, "cannot delete the root folder");
  auto rootFd = OpenRoot(*p);
  if (!rootFd) return WriteJSON(w, 200, json::object{{"ok", true}});  // nothing there to remove
  // Creation is off, so a delete does not make the folders it looks for.
  auto parent = OpenParent(rootFd->Get(), *p, false);
  if (!parent) {
    if (parent.error().Message() == kEscapesRoot) return WriteError(w, 400, parent.error());
    return WriteJSON(w, 200, json::object{{"ok", true}});  // nothing there to remove
  }
  // Works on the name within the opened parent, not on the full path, so a folder above that is
  // swapped meanwhile does not move the removal elsewhere.
  if (auto st = RemovePath(*parent); !st) return WriteError(w, 500, st.error());
  WriteJSON(w, 200, json::object{{"ok", true}});
}

}  // namespace quelt::server
