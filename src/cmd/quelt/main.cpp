// The `quelt` program: the command line, the environment connection, the
// hand-off to the desktop app, and the start-up steps up to the settings;
// RunServer does the rest.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/files.h"
#include "cmd/quelt/cli.h"
#include "cmd/quelt/conninput.h"
#include "cmd/quelt/launch.h"
#include "cmd/quelt/startup.h"
#include "config/globaldir.h"
#include "pgconninfo/pgconninfo.h"

namespace quelt::cli {
namespace {

std::string Workspace(const std::string& dir) {
  std::string ws = dir;
  if (ws.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) ws = buf;
  }
  if (ws.empty()) return ws;
  auto abs = base::AbsPath(ws);
  return abs ? *abs : ws;
}

int Main(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "mcp") return MCPMain({args.begin() + 1, args.end()});

  int status = 0;
  auto cl = ParseCommandLine(args, stderr, &status);
  if (!cl) return status;
  if (cl->version) {
    std::printf("quelt %s\n", QUELT_VERSION);
    return 0;
  }

  Startup s;
  s.cl = *cl;
  s.workspace = Workspace(cl->dir);
  // A workspace that was named must be there: serving a new empty one in
  // its place hides the typo (or a flag read as a directory).
  if (!cl->dir.empty()) {
    struct stat st;
    if (::stat(s.workspace.c_str(), &st) != 0)
      base::Fatalf("workspace: {}: {}", s.workspace,
                   errno == ENOENT ? "no such directory" : std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) base::Fatalf("workspace: {}: not a directory", s.workspace);
  }

  // Whatever the user typed as a password must never come back in an error.
  auto getenv = pgconninfo::ProcessEnv();
  base::AddFatalSecret(getenv("PGPASSWORD"));
  auto env = pgconninfo::FromCLIAndEnv(cl->pgHost, cl->pgPort, cl->pgUser, cl->pgDatabase, getenv);
  if (!env) base::Fatalf("connection: {}", env.error().Message());
  base::AddFatalSecret(env->conn.Password);
  // What psql would refuse is refused here too, in libpq's words.
  if (env->made) {
    TakeLibpqValues(cl->pgDatabase, !cl->pgUser.empty(), env->conn);
    base::AddFatalSecret(env->conn.Password);
    if (auto why = LibpqRefusal(cl->pgDatabase, env->conn)) base::Fatalf("connection: {}", *why);
  }
  s.envFromCLI = env->fromCLI;
  if (env->made) {
    config::Connection c = env->conn;
    if (c.Password.empty())
      // An empty port means the default port, for the password file too.
      c.Password =
          pgconninfo::LookupPgpass("", c.Host, c.Port == 0 ? 5432 : c.Port, c.Database, c.User);
    base::AddFatalSecret(c.Password);
    c.ID = "env";
    c.Name = c.Database + " (env)";
    s.envConnection = std::move(c);
  }

  if (!cl->noOpen && !cl->watchStdin && !cl->browser && !cl->app) {
    std::vector<std::string> extra, unset;
    if (s.envFromCLI && s.envConnection) {
      extra = PgEnv(*s.envConnection);
      // No PGPORT entry for the default port; an inherited one must not
      // stand in for it either.
      if (s.envConnection->Port == 0) unset.push_back("PGPORT");
    }
    if (LaunchDesktopApp(s.workspace, extra, unset)) {
      std::printf("Opening the Quelt app in %s\n", s.workspace.c_str());
      std::fflush(stdout);
      return 0;
    }
  }

  s.exeDir = base::ExecutableDir();
  auto global = config::ResolveGlobalDir(s.exeDir);
  s.globalDir = global.dir;
  if (global.fellBack && !s.exeDir.empty())
    config::AdoptLegacyGlobalSettings(s.exeDir + "/.quelt/settings.json",
                                      s.globalDir + "/settings.json");
  s.localDir = s.workspace.empty() ? "" : s.workspace + "/.quelt";
  // Saves cut short by a crash leave their temporary files behind.
  config::SweepGlobalTemps(s.globalDir);
  config::SweepLocalTemps(s.localDir);

  auto kr = secrets::DefaultKeyring();
  if (!kr) base::Fatalf("keyring: {}", kr.error().Message());
  s.keyring = *kr;
  auto store = config::NewStore(s.globalDir, s.keyring);
  if (!store) base::Fatalf("config: {}", store.error().Message());
  s.store = std::move(*store);
  s.settings = config::NewAppSettings(s.globalDir, s.localDir);

  return RunServer(s);
}

}  // namespace
}  // namespace quelt::cli

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A password typed into a URI is kept from other accounts (and from
  // children, which start with a copy of this memory).
  quelt::cli::HidePasswordsFromArguments(argc, argv);
  int status = quelt::cli::Main(args);
  std::fflush(stdout);
  return status;
}
