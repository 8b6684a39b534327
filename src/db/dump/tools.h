// The PostgreSQL client programs (pg_dump, pg_restore, psql) as the query
// engine uses them: finding them on PATH, the connection URI and the
// environment they are started with, the network endpoint they connect to
// (a dedicated SSH forwarder for connections over SSH), running them, and
// recognising the archive format pg_restore reads.
//
// Secrets: the password travels only in PGPASSWORD in the child's own
// environment; the URI and every argument are free of it. Arguments are
// passed as separate argv entries, never through a shell.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/beneath.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "config/connection.h"

namespace quelt::db {

// What the machine offers. JSON keys: pgDump, pgRestore, psql, version.
struct Tools {
  std::string pgDump;     // path of pg_dump on PATH, empty when missing
  std::string pgRestore;  // path of pg_restore, empty when missing
  std::string psql;       // path of psql, empty when missing (reported only)
  std::string version;    // trimmed output of "pg_dump --version", empty on failure
};
boost::json::object ToolsToJSON(const Tools& t);

// Looks the three programs up on PATH (anew on every call) and asks pg_dump
// for its version. Failures leave fields empty.
Tools DetectTools();

// Opens an import's input for reading. Only a regular file is taken: an
// import reads its input more than once (this sniff, the script's check,
// the run), which a pipe or device cannot serve; whether it is one is
// decided on the opened descriptor, and the open does not wait for a
// pipe's writer. Errors: "open <path>: ...", "<path>: not a regular file (...)".
base::Result<base::Fd> OpenImportInput(const std::string& path);

// True when the file starts with the five bytes "PGDMP" (the custom archive
// signature); a file shorter than that is not an archive. Open failures
// (OpenImportInput's, a pipe included) and read failures are errors.
base::Result<bool> IsCustomArchive(const std::string& path);

// Where a tool connects. `hostaddr`, when set, is the address libpq dials
// while `host` keeps the database's real name for TLS name checks and for
// password-file lookups (the SSH forwarder case).
struct ToolEndpoint {
  std::string host;
  std::string hostaddr;
  int port = 0;
  // Runs once the tool has ended; closes the forwarder and its SSH client.
  std::function<void()> close = [] {};
};

// Without SSH: the connection's own host and port. With SSH: a dedicated
// SSH client and a loopback forwarder (127.0.0.1, a fresh port) that only
// serves our own user id; close ends both and every open stream.
base::Result<ToolEndpoint> OpenToolEndpoint(const base::Context& ctx, const config::Connection& c);

// The connection URI handed to a tool: postgresql://user@host:port/db with
// the query keys (in byte order) hostaddr, options, sslcert, sslkey,
// sslmode, sslrootcert, each only when set (sslmode always, "prefer" when
// empty). Never the password. read_only adds the server option that makes
// every transaction of the tool's session read-only. One host stays one
// host: a host holding "," (libpq's host separator, even percent-encoded)
// and an IPv6 host holding "[" or "]" are refused.
base::Result<std::string> ToolURI(const ToolEndpoint& ep, const config::Connection& c, bool readOnly = false);

// The child's environment changes: PGPASSWORD set to the connection's
// password (empty when it has none, so an inherited one is never sent
// elsewhere), PGCONNECT_TIMEOUT set to the connection's connect timeout (a
// silent server never hangs the tool), and PGHOSTADDR and PGSERVICE removed (either would let the
// inherited environment redirect the connection, with the password, to
// another server than the record names).
void ToolEnvironment(const config::Connection& c, base::SpawnOptions& o);

// Largest amount of a tool's error output that is kept (its tail).
inline constexpr size_t kToolStderrLimit = 1 << 20;

// Runs program with args (stdin and stdout on /dev/null, stderr collected)
// in the tool environment of c. The child is killed when ctx ends. A zero
// exit status is success; otherwise the error text is the trimmed error
// output, or the run failure ("exit status 1", "signal: killed") when the
// tool wrote nothing.
base::Status RunTool(const base::Context& ctx, const std::string& program,
                     const std::vector<std::string>& args, const config::Connection& c);

// The outcome of a child run to its end (or killed when its context ended).
struct ChildRun {
  std::string out;       // standard output (when asked for)
  std::string err;       // tail of standard error, at most errLimit bytes
  std::string failure;   // empty on exit status 0, else "exit status N" / "signal: NAME"
};
// Spawns o (its in/out/err modes are set here) and waits for it, collecting
// the output streams; kills the child with SIGKILL when ctx ends first.
base::Result<ChildRun> RunChild(const base::Context& ctx, base::SpawnOptions o, bool captureOut,
                                size_t errLimit = kToolStderrLimit);

}  // namespace quelt::db
