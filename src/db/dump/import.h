// Importing a file into a database: a custom archive through pg_restore
// (Import), or a plain SQL script run by the engine itself in one
// transaction (NativeImport). IsCustomArchive (tools.h) tells the two apart.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "db/pg/splitsql.h"

namespace quelt::db {

class Engine;

// pg_restore of the archive at inputPath into the connection's database,
// as pg_restore does by default (no clean, no single transaction). On a
// read-only engine or connection the tool's session is read-only too.
// Errors: "an input path is required", "pg_restore not found; install the
// PostgreSQL client tools to restore custom archives", the tunnel's error,
// or pg_restore's own error output.
base::Status Import(Engine& engine, const base::Context& ctx, const std::string& inputPath,
                    const config::Connection& c);

// The arguments Import gives pg_restore, in order (exposed for tests). A
// relative path that begins with "-" is written as "./" + path, so that the
// tool cannot take it for an option.
std::vector<std::string> ImportArgs(const std::string& inputPath, const std::string& uri);

// Runs the script at inputPath in one transaction on a one-off connection
// (begin, the statements, commit). The script is split with the server's
// own scanner (ScriptSplitter), and each statement goes to the server on
// its own through the extended protocol, which refuses a text of several
// commands, so the server runs exactly the statements that were judged.
// Plain statements are pipelined; a COPY goes on its own between pipelines,
// and COPY ... FROM STDIN takes its data lines from the script. Any failure
// rolls everything back; a failing statement gives "statement N (line L):
// <server error>", N counting the non-empty statements from 1 and L the
// script's line it begins on. The whole script is checked before anything
// runs (CheckScript): one that starts or ends transactions itself, turns
// standard_conforming_strings off (JudgeStatement) or holds a psql
// meta-command that the import does not carry out (ScriptSplitter) is
// refused. Only a regular file is read (OpenImportInput).
base::Status NativeImport(Engine& engine, const base::Context& ctx, const std::string& inputPath,
                          const config::Connection& c);

// What ends or starts a transaction when the statement runs at top level,
// read from its parse tree: "BEGIN", "START TRANSACTION", "COMMIT", "COMMIT
// AND CHAIN", "END", "ROLLBACK", "ROLLBACK AND CHAIN", "ABORT", "PREPARE
// TRANSACTION", "COMMIT PREPARED", "ROLLBACK PREPARED"; nullopt for anything
// else. Savepoints (SAVEPOINT, RELEASE, ROLLBACK TO) act inside the
// transaction and are no transaction control. Only a statement whose first
// token is one of these commands' first words can be one; a statement that
// begins so but does not parse is named by that word.
std::optional<std::string> TransactionControl(const ScriptStatement& st);

// How the import sends a statement it accepts.
struct ImportStep {
  // A COPY, or a statement that may change client_encoding (the text after
  // it must reach the server after it took effect): sent on its own,
  // outside a pipeline.
  bool alone = false;
  // COPY ... FROM STDIN: its data lines follow it in the script.
  bool copyFromStdin = false;
};

// Judges one statement of a script before it is sent. Refused (the whole
// import then fails): transaction control ("statement N (line L): COMMIT is
// not allowed in an import: ..."), a SET or RESET, or a call of set_config
// anywhere in the statement, that may turn standard_conforming_strings off
// (the script is split as the server reads it with standard strings), and
// a statement of those kinds, one that may call set_config or a COPY that
// does not parse ("... cannot check this statement: <parser error>").
base::Result<ImportStep> JudgeStatement(const ScriptStatement& st);

// Reads a whole script as the import will and refuses it when a statement
// is refused (JudgeStatement) or the splitter fails on it. The data of each
// COPY ... FROM STDIN is skipped as the server would take it. Stops with
// the context's error when ctx is done.
base::Status CheckScript(const base::Context& ctx, ScriptReader& r);

// The data of one COPY FROM STDIN: the script's lines up to the line "\."
// (which is consumed and not sent) or the end of the input. The data begins
// on the line after the COPY statement's ";"; what follows the ";" on its
// line is read after the data, as psql reads it: at the end of the data it
// is put back in front of the script (ScriptReader::Splice), so that a
// statement there runs after the COPY.
class CopyReader {
 public:
  explicit CopyReader(ScriptReader& r) : r_(r) {}
  // Fills buf with up to cap bytes of data lines, unchanged; 0 at the end.
  base::Result<size_t> Read(char* buf, size_t cap);

 private:
  void End();  // the data ended: the rest of the COPY's line goes back

  ScriptReader& r_;
  bool started_ = false, done_ = false;
  std::string pending_;
  size_t off_ = 0;
  std::string rest_;  // the rest of the COPY statement's line
  int restLine_ = 0;
};

}  // namespace quelt::db
