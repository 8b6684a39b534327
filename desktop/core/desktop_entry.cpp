/*
 * Gives an AppImage a launcher and icon in the user's desktop menu, under .local/share in the home
 * directory. The path from APPIMAGE is escaped into an Exec line, which goes into the entry's text
 * and also serves as the test for whether the entry on disk is current. The icon is written first
 * and only when missing. It is best effort: failed directories or writes are not reported to the
 * caller.
 */
#include "core/desktop_entry.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.h"
#include "core/app_config.h"
#include "core/icon.h"
#include "core/startup.h"

namespace quelt::desktop {
namespace {

// Recurses to the nearest existing ancestor, then creates the levels from the top down, since
// mkdir makes only one at a time.
void MakeDirs(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) == 0) return;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  mkdir(path.c_str(), 0777);
}

void WriteInPlace(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  size_t off = 0;
  while (off < data.size()) {
    // A write may take only part of the data, so the loop goes on from off; an interrupted call is
    // retried.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool ReadAll(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

DesktopEntryPaths DesktopEntryPathsFor(const std::string& home) {
  DesktopEntryPaths p;
  p.icon_dir = home + "/.local/share/icons/hicolor/256x256/apps";
  p.icon_file = p.icon_dir + "/quelt.png";
  p.applications_dir = home + "/.local/share/applications";
  p.entry_file = p.applications_dir + "/quelt.desktop";
  return p;
}

// For example, /opt/a b$1%.AppImage becomes Exec="/opt/a b\\$1%%.AppImage" %U. The quotes cover
// the space, and %% keeps the percent sign from starting a field code.
std::optional<std::string> ExecLine(const std::string& appimage) {
  std::string quoted;
  for (unsigned char c : appimage) {
    // A line break would end the value and start a new key, so control characters refuse the whole
    // path. The unsigned type keeps UTF-8 bytes from comparing as negative.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    switch (c) {
      // Inside the quotes these take a backslash, and every backslash is then
      // doubled again by the string escaping of the value.
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted += static_cast<char>(c);
    }
  }
  return "Exec=\"" + quoted + "\" %U";
}

std::string DesktopEntryText(const std::string& exec, const std::string& iconFile) {
  std::string t;
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=Quelt\n";
  t += "GenericName=PostgreSQL client\n";
  t += "Comment=" + std::string(kTagline) + "\n";
  t += exec + "\n";
  t += "Icon=" + iconFile + "\n";
  t += "Terminal=false\n";
  t += "Categories=Development;Database;\n";
  t += "StartupWMClass=quelt-desktop\n";
  return t;
}

void InstallDesktopEntryFor(const std::optional<std::string>& appimage,
                               const std::optional<std::string>& home) {
  if (!appimage || appimage->empty() || !base::IsValidUTF8(*appimage)) return;
  if (!home || home->empty() || !base::IsValidUTF8(*home)) return;
  auto paths = DesktopEntryPathsFor(*home);

  struct stat st {};
  if (stat(paths.icon_file.c_str(), &st) != 0) {
    MakeDirs(paths.icon_dir);
    WriteInPlace(paths.icon_file, AppIconPng());
  }

  auto exec = ExecLine(*appimage);
  if (!exec) return;
  std::string text = DesktopEntryText(*exec, paths.icon_file);
  std::string current;
  // A file that already holds this Exec line is kept with any other edits; a moved AppImage
  // changes the line, and the whole file is replaced.
  if (ReadAll(paths.entry_file, current) && base::IsValidUTF8(current) &&
      current.find(*exec) != std::string::npos)
    return;
  MakeDirs(paths.applications_dir);
  WriteInPlace(paths.entry_file, text);
}

void InstallDesktopEntry() {
  InstallDesktopEntryFor(EnvValue("APPIMAGE"), EnvValue("HOME"));
}

}  // namespace quelt::desktop
