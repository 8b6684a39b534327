// The password file (~/.pgpass): host:port:database:user:password lines.
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "pgconninfo/pgconninfo.h"

namespace quelt::pgconninfo {
namespace {

std::string DefaultPgpassPath() {
  if (const char* f = std::getenv("PGPASSFILE"); f && *f) return f;
  std::string home = base::HomeDir();
  return home.empty() ? std::string() : home + "/.pgpass";
}

// Fields split at ':'; a backslash takes the next character literally, and a
// backslash at the very end of the line stays a backslash.
std::vector<std::string> SplitPgpassLine(std::string_view line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

bool FieldMatches(const std::string& field, const std::string& value) {
  return field == "*" || field == value;
}

}  // namespace

std::string LookupPgpass(const std::string& path, const std::string& host, int port,
                         const std::string& database, const std::string& user) {
  std::string file = path.empty() ? DefaultPgpassPath() : path;
  if (file.empty()) return "";
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  // Like libpq: a file that others may read is not trusted with passwords.
  if ((st.st_mode & 0077) != 0) return "";
  auto text = base::ReadFile(file);
  if (!text) return "";
  std::string portText = std::to_string(port);
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    auto f = SplitPgpassLine(line);
    if (f.size() != 5) continue;
    if (FieldMatches(f[0], host) && FieldMatches(f[1], portText) && FieldMatches(f[2], database) &&
        FieldMatches(f[3], user))
      return f[4];
  }
  return "";
}

}  // namespace quelt::pgconninfo
