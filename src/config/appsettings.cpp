/*
 * Reads and writes two JSON settings files, one global and one in the workspace's .quelt folder,
 * and answers lookups by key. Get loads both files through Read and lets PickSetting choose the
 * scope; global-only keys go to GlobalValue instead. Read keeps each file's parsed object and
 * reads the file again when its stamp differs or is too fresh to rely on. Set reads the file anew,
 * changes one key, writes the whole object back and drops the cached copy. mu_ guards the local
 * path and is taken before cacheMu_, which guards the cached copies.
 */
#include "config/appsettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/beneath.h"
#include "base/files.h"
#include "base/jsonfmt.h"
#include "base/quote.h"
#include "config/jsonc.h"

namespace quelt::config {
namespace json = boost::json;

namespace {

bool OfKind(const json::value& v, SettingKind k) {
  switch (k) {
    case SettingKind::Any:
      return true;
    case SettingKind::String:
      return v.is_string();
    case SettingKind::Number:
      return v.is_number();
    case SettingKind::Bool:
      return v.is_bool();
    case SettingKind::Array:
      return v.is_array();
    case SettingKind::Object:
      return v.is_object();
  }
  return false;
}

// "line L column C" of a byte offset, for decoder messages.
std::string Position(std::string_view text, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("line {} column {}", line, col);
}

}  // namespace

bool IsGlobalOnlyKey(std::string_view key) {
  for (auto k : kGlobalOnlyKeys)
    if (k == key) return true;
  return false;
}

// A value of the wrong kind is passed over, not reported: with the string "12" in the local file
// and the number 12 in the global one, asking for a Number gives the global 12. For a global-only
// key the local file is not consulted, so a workspace cannot override it.
std::optional<json::value> PickSetting(const SettingsScopes& s, std::string_view key,
                                       SettingKind kind) {
  if (!IsGlobalOnlyKey(key))
    if (auto* v = s.local.if_contains(key); v && OfKind(*v, kind)) return *v;
  if (auto* v = s.global.if_contains(key); v && OfKind(*v, kind)) return *v;
  return std::nullopt;
}

namespace {

base::Result<json::object> ParseSettings(const std::string& text, const std::string& path) {
  std::string clean = StripJSONC(text);
  // The parser would report a blank text as incomplete, so it is taken as no settings before
  // parsing starts.
  if (clean.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  json::stream_parser p;
  boost::system::error_code ec;
  size_t used = p.write_some(clean.data(), clean.size(), ec);
  // finish reports a text that stops inside a value; used is then the end of the text, and the
  // message points there.
  if (!ec) p.finish(ec);
  if (ec) return base::Failf("{}: {} at {}", path, ec.message(), Position(clean, used));
  json::value v = p.release();
  // A file holding only null is treated as no settings rather than an error.
  if (v.is_null()) return json::object();
  if (!v.is_object()) return base::Failf("{}: settings must be a JSON object", path);
  return std::move(v.get_object());
}

constexpr const char* kSettingsName = "settings.json";

// The workspace's .quelt folder of a local settings path, never through a
// link (a cloned repository may bring `.quelt -> /elsewhere`); said once
// in the log when refused.
base::Result<base::Fd> OpenLocalDir(const std::string& path, bool create, int* err) {
  // For /ws/.quelt/settings.json this is /ws/.quelt, and its parent is /ws. The error number
  // handed back through err lets a reader tell an absent folder from a real failure.
  std::string local = base::DirOf(path);
  // The workspace folder itself is the user's choice (links followed).
  if (create)
    if (auto st = base::MakeDirs(base::DirOf(local), 0755); !st) return std::unexpected(st.error());
  auto dir = base::OpenOwnDir(local, create ? 0755 : 0, err);
  if (!dir && dir.error().Is(base::kIsSymlink)) base::WarnOnce(dir.error().Message());
  return dir;
}

}  // namespace

base::Result<json::object> ReadSettingsFile(const std::string& path) {
  if (path.empty()) return json::object();
  int err = 0;
  auto text = base::ReadFile(path, &err);
  if (!text) {
    // Only an absent file counts as empty. Other failures must reach Set, which would otherwise
    // write an object without the old keys over a file it could not read.
    if (err == ENOENT) return json::object();
    return std::unexpected(text.error());
  }
  return ParseSettings(*text, path);
}

base::Result<json::object> ReadLocalSettingsFile(const std::string& path) {
  if (path.empty()) return json::object();
  int err = 0;
  auto dir = OpenLocalDir(path, false, &err);
  if (!dir) {
    if (err == ENOENT) return json::object();
    return std::unexpected(dir.error());
  }
  // Opening relative to the folder's descriptor means that swapping the folder's path afterwards
  // cannot redirect the read. O_NOFOLLOW makes a link at the file's name fail with ELOOP, and
  // O_NONBLOCK keeps a FIFO from blocking the open before the type check below refuses it.
  base::Fd f(::openat(dir->Get(), kSettingsName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) {
    if (errno == ENOENT) return json::object();
    if (errno == ELOOP)
      return base::Fail(base::Error::WithKind(base::kIsSymlink, path + " is a symbolic link; not followed"));
    return base::FailErrno("open " + path, errno);
  }
  // Asked of the open descriptor and not of the path, so that what is checked is what is read.
  struct stat st;
  if (::fstat(f.Get(), &st) != 0) return base::FailErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return base::Failf("read {}: not a regular file", path);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::FailErrno("read " + path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return ParseSettings(text, path);
}

base::Status WriteLocalSettingsFile(const std::string& path, const json::object& obj) {
  auto dir = OpenLocalDir(path, true, nullptr);
  if (!dir) return std::unexpected(dir.error());
  // Sorted keys give the same text for the same settings, whatever order they were added in.
  return base::WriteFileAtomicAt(dir->Get(), kSettingsName,
                                 base::FormatJSON(obj, {.indent = 2, .sortKeys = true}) + "\n", 0644, path);
}

base::Result<base::Fd> AppSettings::OpenScopeDir(std::string_view scope, bool create) const {
  std::string path;
  {
    // PathFor takes no lock itself. mu_ covers just the copying of the path and is released before
    // the folder is opened.
    std::lock_guard lk(mu_);
    auto p = PathFor(scope);
    if (!p) return std::unexpected(p.error());
    path = *p;
  }
  if (scope == "local") return OpenLocalDir(path, create, nullptr);
  std::string dir = base::DirOf(path);
  if (create)
    if (auto st = base::MakeDirs(dir, 0755); !st) return std::unexpected(st.error());
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::FailErrno("open " + dir, errno);
  return fd;
}

base::Status WriteSettingsFile(const std::string& path, const json::object& obj) {
  if (auto st = base::MakeDirs(base::DirOf(path), 0755); !st) return st;
  return base::WriteFileAtomic(path, base::FormatJSON(obj, {.indent = 2, .sortKeys = true}) + "\n",
                               0644);
}

namespace {

int64_t Nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

base::Result<std::shared_ptr<const json::object>> AppSettings::Read(const std::string& path, Cached& slot) const {
  static const auto kEmpty = std::make_shared<const json::object>();
  if (path.empty()) return kEmpty;
  // The local scope is read only through its real folder, never through a
  // link; its stamp is the entry's own (lstat), so a link put in its place
  // reads afresh and is refused.
  const bool local = &slot == &localCache_;
  struct stat st {};
  // The stamp is taken before the content is read. A change in between leaves the older stamp in
  // the slot, so the next call sees a difference and reads again; the other order could tie old
  // content to a new stamp.
  bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  std::lock_guard lk(cacheMu_);
  // The path is compared because SetLocalDir switches the workspace without clearing the cache.
  if (slot.known && slot.trusted && slot.path == path) {
    if (missing && slot.missing) return kEmpty;
    // The inode shows a file replaced by a rename, and ctime moves even when a program sets mtime
    // back after an edit of the same length.
    if (!missing && !slot.missing && slot.dev == st.st_dev && slot.ino == st.st_ino &&
        slot.size == static_cast<uint64_t>(st.st_size) && slot.mtimeNs == Nanos(st.st_mtim) &&
        slot.ctimeNs == Nanos(st.st_ctim))
      return slot.obj;
  }
  auto obj = local ? ReadLocalSettingsFile(path) : ReadSettingsFile(path);
  if (!obj) {
    // A failure is not cached, so the next call tries the file again.
    slot.known = false;
    return std::unexpected(obj.error());
  }
  slot.path = path;
  slot.known = true;
  slot.missing = missing;
  // A new object takes the old one's place, so callers still holding the earlier pointer keep an
  // unchanged snapshot.
  slot.obj = std::make_shared<const json::object>(std::move(*obj));
  slot.dev = st.st_dev;
  slot.ino = st.st_ino;
  slot.size = static_cast<uint64_t>(st.st_size);
  slot.mtimeNs = Nanos(st.st_mtim);
  slot.ctimeNs = Nanos(st.st_ctim);
  // File times move in coarse steps: a file changed within the last
  // moment may change again without its stamp showing it, so it is read
  // again until it has been still for a while.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Measured from the later of the two times: changed at 10.0 s and read at 11.5 s, the file is
  // read again next time; read at 12.5 s, its stamp is relied on. A time ahead of the clock gives
  // a negative difference and is not relied on.
  slot.trusted = missing || Nanos(now) - std::max(slot.mtimeNs, slot.ctimeNs) > 2'000'000'000;
  return slot.obj;
}

void AppSettings::Forget(const std::string& path) const {
  std::lock_guard lk(cacheMu_);
  for (Cached* c : {&globalCache_, &localCache_})
    if (c->path == path) c->known = false;
}

AppSettings::AppSettings(std::string globalPath, std::string localPath)
    : globalPath_(std::move(globalPath)), localPath_(std::move(localPath)) {}

std::shared_ptr<AppSettings> NewAppSettings(const std::string& globalDir,
                                            const std::string& localDir) {
  return std::make_shared<AppSettings>(globalDir.empty() ? "" : globalDir + "/settings.json",
                                       localDir.empty() ? "" : localDir + "/settings.json");
}

std::string AppSettings::LocalPath() const {
  std::lock_guard lk(mu_);
  return localPath_;
}

void AppSettings::SetLocalDir(const std::string& dir) {
  std::lock_guard lk(mu_);
  localPath_ = dir.empty() ? "" : dir + "/settings.json";
}

// Reads the paths without locking; OpenScopeDir and Set hold mu_ around the call.
base::Result<std::string> AppSettings::PathFor(std::string_view scope) const {
  if (scope == "local") {
    if (localPath_.empty())
      return base::Fail("no workspace directory; the local scope is unavailable");
    return localPath_;
  }
  if (scope == "global") {
    if (globalPath_.empty()) return base::Fail("the global settings location is unknown");
    return globalPath_;
  }
  return base::Failf("unknown settings scope {}", base::Quote(scope));
}

base::Result<SettingsScopes> AppSettings::Load() const {
  // Held through both reads, as Read uses localPath_ by reference and SetLocalDir could change it
  // meanwhile. One unreadable file fails the whole load.
  std::lock_guard lk(mu_);
  SettingsScopes s;
  auto g = Read(globalPath_, globalCache_);
  if (!g) return std::unexpected(g.error());
  auto l = Read(localPath_, localCache_);
  if (!l) return std::unexpected(l.error());
  s.global = **g;
  s.local = **l;
  return s;
}

base::Status AppSettings::Set(std::string_view scope, const std::string& key,
                              const json::value& value) {
  std::lock_guard lk(mu_);
  auto path = PathFor(scope);
  if (!path) return std::unexpected(path.error());
  if (key.empty()) return base::Fail("settings key is required");
  // The store writes the global file too (its settings record); both take
  // the file's own lock across read-modify-write so neither drops the
  // other's change.
  std::lock_guard fileLock(base::PathLock(*path));
  bool local = scope == "local";
  // Read from disk and not from the cache, under the file lock, so that a change another writer
  // has just made is kept.
  auto obj = local ? ReadLocalSettingsFile(*path) : ReadSettingsFile(*path);
  if (!obj) return std::unexpected(obj.error());
  // Null removes the key and is not stored; for the local scope, lookups then fall back to the
  // global value.
  if (value.is_null())
    obj->erase(key);
  else
    (*obj)[key] = value;
  Forget(*path);
  auto st = local ? WriteLocalSettingsFile(*path, *obj) : WriteSettingsFile(*path, *obj);
  // GlobalValue does not take mu_, so it may refill the slot between the first Forget and the
  // write; this drops what it cached, also when the write failed.
  Forget(*path);
  return st;
}

std::optional<json::value> AppSettings::Get(std::string_view key, SettingKind kind) const {
  // A broken workspace file must not hide the global value of these keys.
  if (IsGlobalOnlyKey(key)) return GlobalValue(key, kind);
  auto s = Load();
  // Either file failing to load ends here, and the typed getters below then return their fallback.
  if (!s) return std::nullopt;
  return PickSetting(*s, key, kind);
}

std::optional<json::value> AppSettings::GlobalValue(std::string_view key, SettingKind kind) const {
  auto g = Read(globalPath_, globalCache_);  // the path never changes
  if (!g) return std::nullopt;
  if (auto* v = (*g)->if_contains(key); v && OfKind(*v, kind)) return *v;
  return std::nullopt;
}

// The fallback stands for an absent key, a value of another kind and an unreadable file alike.
std::string AppSettings::GetString(std::string_view key, const std::string& fallback) const {
  auto v = Get(key, SettingKind::String);
  return v ? std::string(v->get_string()) : fallback;
}

bool AppSettings::GetBool(std::string_view key, bool fallback) const {
  auto v = Get(key, SettingKind::Bool);
  return v ? v->get_bool() : fallback;
}

double AppSettings::GetNumber(std::string_view key, double fallback) const {
  auto v = Get(key, SettingKind::Number);
  // Numbers stored as integers are converted too, so 5 gives 5.0.
  return v ? v->to_number<double>() : fallback;
}

int WholeSetting(const AppSettings* settings, std::string_view key, int fallback, int min, int max) {
  if (!settings) return fallback;
  auto v = settings->Get(key, SettingKind::Number);
  if (!v) return fallback;
  const double d = v->to_number<double>();
  // The range test comes first, so the cast to int64_t is reached only with a value inside the int
  // limits. With min 1 and max 10, 5.0 gives 5; 2.5 is cut to 2, differs and gives the fallback;
  // 11 gives the fallback and is not clamped to 10.
  if (!(d >= min && d <= max) || d != static_cast<double>(static_cast<int64_t>(d))) return fallback;
  return static_cast<int>(d);
}

}  // namespace quelt::config
