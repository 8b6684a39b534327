// `quelt mcp`: the MCP server over standard input and output, one process
// per agent. Standard output carries nothing but reply lines. It starts no
// HTTP server, reads no application settings, runs no idle reaper (every
// tool call opens and closes its own connection) and handles no signal but
// SIGPIPE, which it ignores: a signal ends it at once (the workbench's
// status listing later drops the session file it leaves behind), while an
// agent that goes away, closing the input or the output, has what runs
// cancelled on the server before this process ends.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fatal.h"
#include "base/files.h"
#include "cmd/quelt/flags.h"
#include "cmd/quelt/startup.h"
#include "config/globaldir.h"
#include "config/store.h"
#include "db/session/engine.h"
#include "db/session/run_record.h"
#include "mcp/server.h"
#include "secrets/keyring.h"

namespace quelt::cli {

int MCPMain(const std::vector<std::string>& args) {
  FlagSet flags;
  bool* readOnly =
      flags.Bool("read-only", false, "run every statement with read only transaction semantics");
  auto usage = [&flags](std::FILE* out) {
    std::fputs("Usage of quelt mcp:\n", out);
    flags.PrintDefaults(out);
  };
  flags.SetUsage(usage);
  flags.HelpOnH();
  switch (flags.Parse(args, stderr)) {
    case FlagSet::Outcome::Help: return 0;
    case FlagSet::Outcome::Error: return 2;
    case FlagSet::Outcome::Ok: break;  // words after the flags are ignored
  }

  // The global directory as the workbench resolves it, without adopting a
  // legacy settings file: this process never reads the settings.
  std::string globalDir = config::ResolveGlobalDir(base::ExecutableDir()).dir;

  auto kr = secrets::DefaultKeyring();
  if (!kr) base::Fatalf("keyring: {}", kr.error().Message());
  auto store = config::NewStore(globalDir, *kr);
  if (!store) base::Fatalf("config: {}", store.error().Message());
  std::shared_ptr<config::Store> st = std::move(*store);

  // An agent sees saved connections only: with none, say how to save one
  // (the agent itself just gets an empty list). Beside the serving, as it
  // needs the vault's key.
  std::thread hint([st, globalDir] {
    auto saved = st->ConnectionList();
    if (!saved || !(*saved)->list.empty()) return;
    std::string text =
        "quelt mcp: no saved connections, so the agent sees none. Save one in the app "
        "(`quelt`, or ./scripts/run): add it in the Connections panel, or pick \"Copy to "
        "saved connection\" in the menu of the command line's connection. The app and this "
        "command share the folder " +
        globalDir + ".\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  });
  auto engine = std::make_shared<db::Engine>(*readOnly);
  engine->SetChecksClients(true);
  // Every run_query leaves its history entry.
  engine->SetRunObserver(db::RunHistory(st));
  mcp::Server server(st, engine, *readOnly, QUELT_VERSION);
  ::signal(SIGPIPE, SIG_IGN);  // a broken output is a failed write, seen and handled
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  auto streams = mcp::WatchedStreams(STDIN_FILENO, STDOUT_FILENO, cancel);
  auto served = server.Serve(ctx, streams.in, streams.out);
  // The session file is gone by now; a fatal exit skips closing the engine.
  if (!served) base::Fatalf("mcp: {}", served.error().Message());
  hint.join();
  engine->CloseAll();
  (void)st->Flush();
  return 0;
}

}  // namespace quelt::cli
