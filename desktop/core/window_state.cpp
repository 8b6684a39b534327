/*
 * Remembers the window's position and size per workspace in one JSON file. OnWindowMovedOrResized
 * and RecordLiveGeometry update the record inside the store, and SaveWindowState merges that
 * record into the file and replaces it through a rename. LoadWindowState reads an entry back, and
 * FittingMonitor tells whether enough of the window would be visible on some monitor. Problems
 * with the file are not reported: a failed load gives no geometry, and a failed save returns
 * without a message.
 */
#include "core/window_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

namespace quelt::desktop {
namespace json = boost::json;
namespace {

// Appends to out, which may hold part of the file when the result is false.
bool ReadFile(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// The JSON parser stores an integer as int64 when it fits and as uint64 above that, so both kinds
// are looked at. Numbers written with a fraction, such as 10.0, are doubles and are refused.
std::optional<int64_t> SignedInt(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

// The counterpart for sizes: ordinary positive numbers arrive as int64, and negative ones are
// refused.
std::optional<uint64_t> UnsignedInt(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

void Indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// Two blanks per level, one member per line, members in byte order.
void WriteValue(std::string& out, const json::value& v, int level) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    // A JSON object keeps its members in insertion order, so pointers to them are sorted instead.
    // That makes the text independent of the order in which workspaces were saved, without copying
    // the values.
    std::vector<const json::key_value_pair*> members;
    for (const auto& kv : o) members.push_back(&kv);
    std::stable_sort(members.begin(), members.end(),
                     [](auto* a, auto* b) { return a->key() < b->key(); });
    out += "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
      Indent(out, level + 1);
      // Serialising the key as a JSON string adds the quotes and escapes, which a path with quotes
      // or backslashes needs.
      out += json::serialize(json::value(members[i]->key()));
      out += ": ";
      WriteValue(out, members[i]->value(), level + 1);
      if (i + 1 < members.size()) out += ',';
      out += '\n';
    }
    Indent(out, level);
    out += '}';
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < a.size(); ++i) {
      Indent(out, level + 1);
      WriteValue(out, a[i], level + 1);
      if (i + 1 < a.size()) out += ',';
      out += '\n';
    }
    Indent(out, level);
    out += ']';
  } else {
    out += json::serialize(v);
  }
}

// Creates missing parents first, all with the same mode; the mode of an existing directory is left
// alone. An empty path counts as present.
bool MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return true;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  // slash > 0 ends the recursion at the root directory.
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash), mode)) return false;
  // Another process may create the directory between the stat above and this call, so EEXIST is
  // fine as long as it really is a directory.
  return mkdir(path.c_str(), mode) == 0 || (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// write may take only part of the data, so the loop goes on from off and retries after a signal.
bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// All four numbers must be present and of the right kind, or the entry is ignored as a whole. A
// missing or non-boolean "maximized" counts as false.
std::optional<WindowGeometry> ParseWindowState(const std::string& text,
                                                 const std::string& workspacePath) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::value* entry = doc.get_object().if_contains(workspacePath);
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto& e = entry->get_object();
  auto x = SignedInt(e.if_contains("x"));
  auto y = SignedInt(e.if_contains("y"));
  auto w = UnsignedInt(e.if_contains("w"));
  auto h = UnsignedInt(e.if_contains("h"));
  if (!x || !y || !w || !h) return std::nullopt;
  WindowGeometry g;
  // Narrowed by keeping the low 32 bits.
  g.x = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*x)));
  // Going through unsigned types keeps negative values intact: -5 stays -5, while 4294967297 (2^32
  // + 1) becomes 1.
  g.y = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*y)));
  g.w = static_cast<uint32_t>(*w);
  g.h = static_cast<uint32_t>(*h);
  const json::value* m = e.if_contains("maximized");
  g.maximized = m && m->is_bool() && m->get_bool();
  return g;
}

std::optional<WindowGeometry> LoadWindowState(const std::string& filePath,
                                                const std::string& workspacePath) {
  std::string text;
  if (!ReadFile(filePath, text)) return std::nullopt;
  return ParseWindowState(text, workspacePath);
}

// Replaces this workspace's entry completely and keeps those of the others. Old text that is not a
// JSON object is dropped and a new one begun.
std::string MergedWindowState(const std::string& oldText, const std::string& workspacePath,
                                const WindowGeometry& g) {
  json::object root;
  if (!oldText.empty()) {
    boost::system::error_code ec;
    json::value doc = json::parse(oldText, ec);
    if (!ec && doc.is_object()) root = std::move(doc.get_object());
  }
  json::object entry;
  entry["x"] = static_cast<int64_t>(g.x);
  entry["y"] = static_cast<int64_t>(g.y);
  entry["w"] = static_cast<uint64_t>(g.w);
  entry["h"] = static_cast<uint64_t>(g.h);
  entry["maximized"] = g.maximized;
  root[workspacePath] = std::move(entry);
  std::string out;
  WriteValue(out, root, 0);
  return out;
}

void SaveWindowState(WindowStateStore& store) {
  auto g = store.Geometry();
  if (!g) return;
  std::string old;
  // A failed read may leave partial text, which must not be merged.
  if (!ReadFile(store.FilePath(), old)) old.clear();
  std::string text = MergedWindowState(old, store.WorkspacePath(), *g);

  const std::string& path = store.FilePath();
  size_t slash = path.find_last_of('/');
  // Empty for a file in the working directory or directly under the root, where no directory has
  // to be made.
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  // The data directory is normally also the server's global directory, which
  // holds the vault: a new one is made private.
  if (!dir.empty() && !MakeDirs(dir, 0700)) return;
  // A temporary name of this process's own, so two shells saving at once
  // cannot interleave their writes into one file.
  std::random_device rd;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%d.%08x", static_cast<int>(getpid()), rd());
  std::string tmp = path + ".tmp" + suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  bool ok = WriteAll(fd, text);
  // fsync stands first so that it runs even after a failed write. The data has to be on disk
  // before the rename, or a crash could leave an empty file under the real name.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return;
  }
  // The rename swaps the file in one step, so a reader sees either the old text or the new, never
  // half of it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// Returns the first monitor that shows enough of the window's top strip, 64 high, for the user to
// take hold of it. The window's full height plays no part.
std::optional<size_t> FittingMonitor(const WindowGeometry& g, const std::vector<MonitorRect>& monitors) {
  // 64-bit sums: a hand-edited size of 2^31 or more cannot overflow.
  const int64_t x = g.x, y = g.y, w = g.w;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    int64_t mx = m.x, my = m.y, mw = m.w, mh = m.h;
    int64_t vertical = std::min(my + mh, y + 64) - std::max(my, y);
    int64_t horizontal = std::min(mx + mw, x + w) - std::max(mx, x);
    // At least 32 vertically and 64 horizontally must overlap. On a 1920x1080 monitor at 0,0 a
    // window at y = 1048 gives 1080 - 1048 = 32 and fits; at y = 1049 it gives 31 and does not.
    if (vertical > 31 && horizontal > 63) return i;
  }
  return std::nullopt;
}

// Keeps the record at the last normal rectangle, so that a maximized window can later return to
// it. A probe function that is not set counts as "no" or as no value.
void OnWindowMovedOrResized(WindowStateStore& store, const WindowProbe& probe) {
  bool maximized = probe.is_maximized && probe.is_maximized();
  store.WithGeometry([&](std::optional<WindowGeometry>& rec) {
    if (maximized) {
      // Only the flag changes, because the current size is that of the maximized window. Without
      // an earlier record nothing is stored.
      if (rec) rec->maximized = true;
      return;
    }
    // Position and size in these states are not the normal ones either, so the old rectangle stays
    // and only the flag is cleared.
    if ((probe.is_minimized && probe.is_minimized()) || (probe.is_fullscreen && probe.is_fullscreen())) {
      if (rec) rec->maximized = false;
      return;
    }
    auto pos = probe.outer_position ? probe.outer_position() : std::nullopt;
    auto size = probe.inner_size ? probe.inner_size() : std::nullopt;
    // Position and size are taken together or not at all, so a record never mixes old and new
    // values.
    if (pos && size) rec = WindowGeometry{pos->first, pos->second, size->first, size->second, false};
  });
}

// Unlike the handler above, this stores the current rectangle even when the window is maximized,
// minimized or fullscreen, and so overwrites a remembered normal one.
void RecordLiveGeometry(WindowStateStore& store, const WindowProbe& probe) {
  store.WithGeometry([&](std::optional<WindowGeometry>& rec) {
    auto pos = probe.outer_position ? probe.outer_position() : std::nullopt;
    auto size = probe.inner_size ? probe.inner_size() : std::nullopt;
    if (pos && size) {
      bool maximized = probe.is_maximized && probe.is_maximized();
      rec = WindowGeometry{pos->first, pos->second, size->first, size->second, maximized};
    }
  });
}

}  // namespace quelt::desktop
