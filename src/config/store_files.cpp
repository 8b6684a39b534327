/*
 * Turns a path into a stamp or a parsed value, and writes a value back as text. A caching reader
 * takes the stamp before parsing, then checks that it is settled and unchanged. The functions
 * share no state and take no lock, so that order is the caller's to keep.
 */
#include "config/store_files.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/jsonfmt.h"

namespace quelt::config::storefiles {
namespace json = boost::json;

FileStamp StampOf(const std::string& path) {
  struct stat st;
  FileStamp f;
  if (::stat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  f.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return f;
}

bool Settled(const FileStamp& f) {
  if (!f.exists) return true;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long long nowNs = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  // The newer of the two times counts: a file changed 1.5 s ago is unsettled, one changed 3 s ago
  // is settled.
  return nowNs - std::max(f.mtimeNs, f.ctimeNs) > 2'000'000'000LL;
}

base::Result<std::optional<json::value>> ReadJSON(const std::string& path) {
  int err = 0;
  auto text = base::ReadFile(path, &err);
  if (!text) {
    if (err == ENOENT) return std::optional<json::value>();
    return std::unexpected(text.error());
  }
  // Empty text is not valid JSON, so it has to be caught before parsing.
  if (text->empty()) return std::optional<json::value>();
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec) return base::Failf("{}: {}", path, ec.message());
  return std::optional<json::value>(std::move(v));
}

base::Status WriteJSON(const std::string& path, const json::value& v) {
  return base::WriteFileAtomic(path, base::FormatJSON(v, {.indent = 2}), 0600);
}

}  // namespace quelt::config::storefiles
