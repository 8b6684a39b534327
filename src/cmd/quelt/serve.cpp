// Hands what start-up built to the serving half: engine, terminals, server,
// signals, the ready line and the shutdown order live in server::RunServer.
#include <cstdio>
#include <thread>

#include "base/browser.h"
#include "base/context.h"
#include "base/fatal.h"
#include "cmd/quelt/startup.h"
#include "db/session/engine.h"
#include "server/run.h"

namespace quelt::cli {
namespace {

// The connection given at start, tried once beside the start-up: a failure
// is told on standard error in libpq's words. The app serves on either way,
// so the user can mend the connection there.
std::thread CheckEnvConnection(const config::Connection& c, base::Context ctx) {
  return std::thread([c, ctx] {
    db::Engine engine(false);
    auto version = engine.Ping(ctx, c);
    if (version || ctx.Done()) return;
    // Display only: what was given, without the password.
    std::string where = "postgres://" + (c.User.empty() ? "" : c.User + "@") + c.Host +
                        (c.Port ? ":" + std::to_string(c.Port) : "") + "/" + c.Database;
    std::string line = base::RedactSecrets(
        "quelt: warning: cannot connect to " + where +
        " (the app serves on; mend the connection there): " + version.error().Message());
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  });
}

}  // namespace

int RunServer(Startup& s) {
  server::RunOptions o;
  o.server.Host = s.cl.host;
  o.server.Port = s.cl.port;
  o.server.PortFallback = s.cl.portFallback;
  o.server.Store = s.store;
  o.server.Keyring = s.keyring;  // seals the cloud sign-in cache and shared connections
  o.server.Version = QUELT_VERSION;
  o.server.Workspace = s.workspace;
  o.server.LocalDir = s.localDir;
  o.server.AppSettings = s.settings;
  o.server.GlobalDir = s.globalDir;
  o.server.ExeDir = s.exeDir;
  o.server.EnvConnection = s.envConnection;
  o.server.EnvFromCLI = s.envFromCLI;
  o.NoOpen = s.cl.noOpen;
  o.Browser = s.cl.browser;
  o.WatchStdin = s.cl.watchStdin;
  o.OpenUI = [browser = s.cl.browser](const std::string& url) {
    if (browser || !base::OpenAppWindow(url)) base::OpenBrowser(url);
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::thread check;
  if (s.envConnection) check = CheckEnvConnection(*s.envConnection, ctx);
  int status = server::RunServer(std::move(o));
  cancel();
  if (check.joinable()) check.join();
  return status;
}

}  // namespace quelt::cli
