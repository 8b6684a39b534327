#include "cmd/quelt/conninput.h"

#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "base/strings.h"
#include "pgconninfo/pgconninfo.h"

namespace quelt::cli {

std::optional<std::string> LibpqRefusal(const std::string& dText, const config::Connection& c) {
  bool isText = dText.starts_with("postgres://") || dText.starts_with("postgresql://") ||
                dText.find('=') != std::string::npos;
  if (isText) {
    char* err = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(
        PQconninfoParse(dText.c_str(), &err), &PQconninfoFree);
    if (!opts) {
      std::string why = err ? base::Trim(err) : "out of memory";
      if (err) PQfreemem(err);
      return why;
    }
  }
  // libpq checks the mode when it connects, not when it reads the text.
  static constexpr std::string_view kModes[] = {"disable", "allow",     "prefer",
                                                "require", "verify-ca", "verify-full"};
  if (!c.SSLMode.empty()) {
    bool known = false;
    for (auto m : kModes) known = known || c.SSLMode == m;
    if (!known) return "invalid sslmode value: \"" + c.SSLMode + "\"";
  }
  return std::nullopt;
}

void TakeLibpqValues(const std::string& dText, bool userFlag, config::Connection& c) {
  bool isText = dText.starts_with("postgres://") || dText.starts_with("postgresql://") ||
                dText.find('=') != std::string::npos;
  if (!isText) return;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(
      PQconninfoParse(dText.c_str(), nullptr), &PQconninfoFree);
  if (!opts) return;
  for (PQconninfoOption* o = opts.get(); o->keyword; ++o) {
    // An empty value is no value to libpq: the default or variable stands.
    if (!o->val || !*o->val) continue;
    std::string_view k = o->keyword;
    std::string v = o->val;
    if (k == "dbname") c.Database = v;
    if (k == "user" && !userFlag) c.User = v;
    if (k == "password") c.Password = v;
    if (k == "sslmode") c.SSLMode = v;
    if (k == "sslrootcert") c.SSLRootCert = v;
    if (k == "sslcert") c.SSLCert = v;
    if (k == "sslkey") c.SSLKey = v;
  }
}

void HidePasswordsFromArguments(int argc, char** argv) {
  if (argc <= 1) return;
  // The area runs from argv[0] to the end of the last argument; the kernel
  // shows it up to its last NUL.
  for (int i = 0; i + 1 < argc; ++i)
    if (argv[i] + std::strlen(argv[i]) + 1 != argv[i + 1]) return;  // not one area
  char* begin = argv[0];
  char* end = argv[argc - 1] + std::strlen(argv[argc - 1]);
  bool changed = false;
  std::string area;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (i > 0) {
      std::string hidden = pgconninfo::WithoutPassword(a);
      changed = changed || hidden != a;
      a = std::move(hidden);
    }
    area += a;
    area += '\0';
  }
  if (!changed) return;
  // Never longer than what it replaces: only passwords went.
  size_t room = static_cast<size_t>(end - begin) + 1;
  if (area.size() > room) return;
  std::memset(begin, 0, room);
  std::memcpy(begin, area.data(), area.size());
}

}  // namespace quelt::cli
