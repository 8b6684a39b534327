/*
 * Turns the argument list into a CommandLine and prints the usage text. Define registers the flags
 * on a Bound, and both Usage and ParseCommandLine call it, so the help lists the same flags the
 * parser accepts. After parsing, the flag values are copied out, and the positional arguments then
 * fill the database and the directory where their flags were left empty.
 */
#include "cmd/quelt/cli.h"

#include "cmd/quelt/flags.h"

namespace quelt::cli {
namespace {

// The flag set together with pointers to its values. Define must run before a pointer is read, and
// the values are those given by the user only after Parse.
struct Bound {
  FlagSet set;
  CommandLine cl;
  std::string *host, *dir, *h, *p, *U, *d;
  int* port;
  bool *noOpen, *app, *browser, *portFallback, *version, *watchStdin;
};

// The flag table, in the order the usage lists it.
void Define(Bound& b) {
  auto& s = b.set;
  b.host = s.String("host", "127.0.0.1", "address to bind the local server to");
  b.port = s.Int("port", 7433, "port to bind the local server to (0 picks a free port)");
  b.noOpen = s.Bool("no-open", false, "do not open anything automatically");
  b.app = s.Bool("app", false,
                 "force a minimal app window even if the native desktop app is installed");
  b.browser = s.Bool("browser", false, "open a normal browser tab instead of an app window");
  b.portFallback = s.Bool("port-fallback", false,
                          "fall back to a random free port when the requested port is taken");
  b.version = s.Bool("version", false, "print version and exit");
  b.dir = s.String("dir", "",
                   "workspace directory to browse SQL files from (defaults to the current "
                   "directory, or the positional argument)");
  b.watchStdin = s.Bool("watch-stdin", false,
                        "exit when stdin closes (used by the desktop shell to tie the server "
                        "lifetime to the window)");
  // A string flag that takes a value, so "-h db1" names a host and does not ask for help.
  b.h = s.String("h", "", "database host to connect to, like psql -h");
  b.p = s.String("p", "", "database port, like psql -p");
  b.U = s.String("U", "", "database user, like psql -U");
  b.d = s.String("d", "", "database name, postgres:// URI or key=value conninfo, like psql -d");
}

bool IsURI(const std::string& a) {
  return a.starts_with("postgres://") || a.starts_with("postgresql://");
}

}  // namespace

void Usage(std::FILE* out) {
  std::fputs(
      "Usage: quelt [flags] [directory | postgres://...]\n"
      "       quelt mcp [flags]\n"
      "\n"
      "Run `quelt` in a directory to open the app with that directory as the SQL file workspace.\n"
      "Connection input follows psql: -h -p -U -d flags, PG* environment variables and ~/.pgpass.\n"
      "Note: -h is the database host; use -help for this text.\n"
      "\n"
      "Flags:\n",
      out);
  // A fresh set that is never parsed, used only to list the flags with their defaults.
  Bound b;
  Define(b);
  b.set.PrintDefaults(out);
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::FILE* err,
                                            int* status) {
  Bound b;
  Define(b);
  b.set.SetUsage(Usage);
  // As psql: "quelt postgres://... -no-open" sets the switch; "--" ends the
  // flags, for a directory whose name begins with a dash.
  b.set.Interspersed();
  switch (b.set.Parse(args, err)) {
    case FlagSet::Outcome::Help:
      *status = 0;
      return std::nullopt;
    case FlagSet::Outcome::Error:
      *status = 2;
      return std::nullopt;
    case FlagSet::Outcome::Ok:
      break;
  }
  CommandLine cl;
  cl.host = *b.host;
  cl.port = *b.port;
  cl.noOpen = *b.noOpen;
  cl.app = *b.app;
  cl.browser = *b.browser;
  cl.portFallback = *b.portFallback;
  cl.version = *b.version;
  cl.dir = *b.dir;
  cl.watchStdin = *b.watchStdin;
  cl.pgHost = *b.h;
  cl.pgPort = *b.p;
  cl.pgUser = *b.U;
  cl.pgDatabase = *b.d;
  cl.args = b.set.Args();

  // A URI never becomes the workspace, a directory never the database, and
  // arguments after the first of each kind are ignored.
  bool sawURI = false, sawOther = false;
  for (const auto& a : cl.args) {
    if (IsURI(a)) {
      if (!sawURI && cl.pgDatabase.empty()) cl.pgDatabase = a;
      sawURI = true;
    } else {
      if (!sawOther && cl.dir.empty()) cl.dir = a;
      // Set even when the argument was not used. An empty first argument thus still counts as the
      // first, and a second one does not take its place.
      sawOther = true;
    }
  }
  *status = 0;
  return cl;
}

}  // namespace quelt::cli
