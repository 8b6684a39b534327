#include "cmd/quelt/launch.h"

#include <cstdlib>

#include "base/process.h"

namespace quelt::cli {

std::vector<std::string> PgEnv(const config::Connection& c) {
  std::vector<std::string> env;
  env.push_back("PGHOST=" + c.Host);
  if (c.Port != 0) env.push_back("PGPORT=" + std::to_string(c.Port));
  env.push_back("PGDATABASE=" + c.Database);
  env.push_back("PGUSER=" + c.User);
  auto opt = [&](const char* name, const std::string& v) {
    if (!v.empty()) env.push_back(std::string(name) + "=" + v);
  };
  opt("PGPASSWORD", c.Password);
  opt("PGSSLMODE", c.SSLMode);
  opt("PGSSLROOTCERT", c.SSLRootCert);
  opt("PGSSLCERT", c.SSLCert);
  opt("PGSSLKEY", c.SSLKey);
  return env;
}

bool HaveDisplay() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

bool LaunchDesktopApp(const std::string& workspace, const std::vector<std::string>& extra,
                      const std::vector<std::string>& unset) {
  // Over SSH or on a console the app would start and show nothing while we
  // report success and exit; serving instead prints an address to open.
  if (!HaveDisplay()) return false;
  std::string prog = base::LookPath("quelt-desktop");
  if (prog.empty()) return false;
  base::SpawnOptions o;
  o.program = prog;
  o.env.push_back("QUELT_WORKSPACE=" + workspace);
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  o.unset = unset;
  return base::SpawnDetached(o).has_value();
}

}  // namespace quelt::cli
