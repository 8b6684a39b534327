/*
 * Shows an address through a detached browser process, and builds the private page that carries an
 * address too sensitive for a command line. For the latter, the folder from PrivateRuntimeDir goes
 * to WriteRedirectPage, and the path that comes back goes through FileURL to give what a browser
 * can open. An empty folder name means that no private place exists, and WriteRedirectPage then
 * fails.
 */
#include "base/browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/process.h"

namespace quelt::base {

void OpenBrowser(const std::string& url) {
  SpawnOptions o;
  o.program = "xdg-open";
  o.args = {url};
  (void)SpawnDetached(o);
}

bool OpenAppWindow(const std::string& url) {
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
                           "brave-browser", "microsoft-edge"}) {
    std::string prog = LookPath(name);
    if (prog.empty()) continue;
    SpawnOptions o;
    o.program = prog;
    o.args = {"--app=" + url};
    if (SpawnDetached(o)) return true;
  }
  return false;
}

std::string PrivateRuntimeDir() {
  const char* d = std::getenv("XDG_RUNTIME_DIR");
  if (!d || *d != '/') return "";
  struct stat st;
  // lstat judges the entry itself, so a link is refused even when it leads to a private folder.
  // The mask 077 covers every group and other bit: mode 0700 passes, 0750 does not.
  if (::lstat(d, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return "";
  return d;
}

namespace {

std::string HTMLEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Letters, digits and the bytes of keep stay; every other byte becomes
// mark and two hex digits.
std::string EscapeBytes(std::string_view s, std::string_view keep, std::string_view mark) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 0x7F gives a shift result of 8 to 15 and not a negative index.
  // A blank (0x20) becomes "%20" or "\x20", depending on mark.
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += mark;
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> WriteRedirectPage(const std::string& dir, const std::string& url) {
  if (dir.empty()) return Fail("no private folder for the page that opens the app");
  // The address appears in two contexts with different escaping: HTML entities in the attributes,
  // \xNN in the script string, where entities are not decoded and a raw quote or "</script>" would
  // end the string or the element.
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + HTMLEscape(url) + "\">\n"
      "<title>Quelt</title></head>\n<body><p><a href=\"" + HTMLEscape(url) + "\">Open Quelt</a></p>\n"
      "<script>window.location.replace(\"" + EscapeBytes(url, ":/?=.-_[]", "\\x") + "\");</script>\n</body></html>\n";
  std::string path = dir + "/quelt-open-" + RandomHex(8) + ".html";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FailErrno("create " + path, errno);
  auto fail = [&](std::unexpected<Error> e) {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  // The umask can only take bits away from the mode given to open; this sets exactly 0600. The
  // errno argument is read before fail closes and unlinks.
  if (::fchmod(fd, 0600) != 0) return fail(FailErrno("chmod " + path, errno));
  if (auto st = WriteAll(fd, page); !st) return fail(Wrap(path, st.error()));
  // The descriptor is given up here, so this path removes the page itself rather than going
  // through fail, which would close it a second time.
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return FailErrno("close " + path, errno);
  }
  return path;
}

std::string FileURL(const std::string& path) { return "file://" + EscapeBytes(path, "/-._~", "%"); }

}  // namespace quelt::base
