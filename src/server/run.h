// The serving half of the `quelt` program: what the entry point runs once
// the store and the settings exist. It builds the query engine with its
// idle reaper, the server, signal handling and the standard-input watch,
// listens, prints the ready line, opens the UI, waits, and shuts down in
// order.
#pragma once

#include <functional>
#include <string>

#include "server/server.h"

namespace quelt::server {

struct RunOptions {
  // The server's options as the entry point fills them (Store, Keyring,
  // AppSettings, Version, Workspace, LocalDir, GlobalDir, ExeDir,
  // EnvConnection, EnvFromCLI, Host, Port, PortFallback). Engine and Term
  // are made here; the server builds its cloud-sync state from Keyring,
  // Store and GlobalDir.
  Options server;
  bool NoOpen = false;      // flag no-open
  bool Browser = false;     // flag browser: a normal browser tab
  bool WatchStdin = false;  // flag watch-stdin: shut down when stdin ends
  // Opens the UI at the given address: the base URL, or, when the base URL
  // carries the token, the file:// URL of a page only this account can read
  // that sends the browser on (a token never goes on a command line). Empty
  // uses base::OpenAppWindow, then base::OpenBrowser (or OpenBrowser alone
  // with Browser).
  std::function<void(const std::string& url)> OpenUI;
};

// Builds the query engine and the terminal manager with their idle reapers
// and the server, sets up SIGINT/SIGTERM handling and (with WatchStdin) the
// watch on standard input, listens, prints "Quelt %s ready on %s\n"
// (flushed) and opens the UI unless NoOpen. On a signal or the end of
// standard input it prints "\nshutting down", gives running requests 3 s,
// stops the reapers and closes everything. Returns the exit status (0). A failure to listen or to serve ends the process
// through base::Fatal (secrets masked).
int RunServer(RunOptions o);

}  // namespace quelt::server
