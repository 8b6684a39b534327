// Hands what start-up built to the serving half: engine, terminals, server,
// signals, the ready line and the shutdown order live in server::RunServer.
#include "base/browser.h"
#include "cmd/quelt/startup.h"
#include "server/run.h"

namespace quelt::cli {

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
  return server::RunServer(std::move(o));
}

}  // namespace quelt::cli
