// The environment connection: psql-style flags over PG* variables over
// defaults.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "pgconninfo/params.h"
#include "pgconninfo/pgconninfo.h"

namespace quelt::pgconninfo {

Getenv ProcessEnv() {
  return [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
}

std::string OSUser(const Getenv& getenv) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  std::string name;
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
    name = res->pw_name;
  if (auto slash = name.rfind('\\'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() && getenv) name = getenv("USER");
  if (name.empty()) name = "postgres";
  return name;
}

base::Result<CLIResult> FromCLIAndEnv(const std::string& host, const std::string& port,
                                      const std::string& user, const std::string& database,
                                      const Getenv& getenv) {
  CLIResult out;
  out.fromCLI = !host.empty() || !port.empty() || !user.empty() || !database.empty();
  auto env = [&](const char* name) { return getenv ? getenv(name) : std::string(); };
  if (!out.fromCLI && env("PGHOST").empty() && env("PGDATABASE").empty() && env("PGUSER").empty() &&
      env("PGPASSWORD").empty())
    return out;

  Params p;
  for (const auto& k : kEnvKeys)
    if (std::string v = env(k.var); !v.empty()) p[k.key] = v;

  if (!database.empty()) {
    if (IsURI(database) || database.find('=') != std::string::npos) {
      auto given = ParseParams(database);
      if (!given) return std::unexpected(given.error());
      for (auto& [k, v] : *given) p[k] = v;
    } else {
      p["dbname"] = database;
    }
  }
  if (!host.empty()) p["host"] = host;
  if (!port.empty()) p["port"] = port;
  if (!user.empty()) p["user"] = user;

  p.try_emplace("host", "localhost");
  p.try_emplace("port", "5432");
  if (!p.contains("user")) p["user"] = OSUser(getenv);
  if (!p.contains("dbname")) p["dbname"] = p["user"];

  auto conn = ToConnection(p);
  if (!conn) return std::unexpected(conn.error());
  out.conn = std::move(*conn);
  out.made = true;
  return out;
}

}  // namespace quelt::pgconninfo
