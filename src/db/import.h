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

namespace quelt::db {

class Engine;

// pg_restore of the archive at input_path into the connection's database,
// as pg_restore does by default (no clean, no single transaction). On a
// read-only engine or connection the tool's session is read-only too.
// Errors: "an input path is required", "pg_restore not found; install the
// PostgreSQL client tools to restore custom archives", the tunnel's error,
// or pg_restore's own error output.
base::Status Import(Engine& engine, const base::Context& ctx, const std::string& input_path,
                    const config::Connection& c);

// The arguments Import gives pg_restore, in order (exposed for tests). A
// relative path that begins with "-" is written as "./" + path, so that the
// tool cannot take it for an option.
std::vector<std::string> ImportArgs(const std::string& input_path, const std::string& uri);

// Runs the script at input_path in one transaction on a one-off connection
// (begin, the statements, commit; plain statements go in batches of one
// message each). COPY ... FROM STDIN takes its
// data lines from the script. Any failure rolls everything back; a failing
// statement gives "statement N: <server error>", N counting the non-empty
// statements from 1. A script that starts or ends transactions itself acts
// inside this one as PostgreSQL treats it.
base::Status NativeImport(Engine& engine, const base::Context& ctx, const std::string& input_path,
                          const config::Connection& c);

// A buffered reader over a file descriptor with a short look-ahead.
class ScriptReader {
 public:
  static constexpr size_t kBufferSize = 1 << 20;
  explicit ScriptReader(int fd, size_t buffer = kBufferSize);

  // The next byte (0..255), or kEnd at the end of the input, or kError.
  static constexpr int kEnd = -1, kError = -2;
  int Get();
  // Makes up to n bytes available without consuming them; gives how many
  // are (fewer at the end of the input). *p points at them.
  size_t Peek(size_t n, const char** p);
  void Skip(size_t n) { pos_ += n; }
  // Appends the rest of the current line, through its line feed, to out.
  // False at the end of the input when nothing was left.
  bool ReadLine(std::string& out);
  // The read error, once Get, Peek or ReadLine met one.
  const std::optional<base::Error>& Error() const { return err_; }

 private:
  bool Fill();  // reads more after the buffered bytes; false at the end or on error

  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::optional<base::Error> err_;
};

// Splits a script into statements the way psql's scanner sees their ends:
// semicolons inside '...' literals, "..." identifiers, dollar-quoted
// strings, -- and (nested) /* */ comments do not count. Comments never
// reach the server (a line comment becomes a line feed, a block comment a
// blank). A line that starts with a backslash in front of a statement is a
// psql meta-command and is skipped, except \connect (\c), which would
// switch databases and is refused: the import targets one database.
class SqlSplitter {
 public:
  explicit SqlSplitter(ScriptReader& r) : r_(r) {}
  // The next statement, trimmed and without its ";" (empty for an empty
  // statement), or nullopt at the end of the input. Errors: read errors,
  // "unterminated block comment", the \connect refusal.
  base::Result<std::optional<std::string>> Next();

  // After a "$": the dollar-quote tag ("$" + up to 63 tag characters + "$")
  // when one starts here, its bytes then consumed.
  std::optional<std::string> tryDollarTag();
  // After "/*": consumes the comment through its matching "*/".
  base::Status skipBlockComment();

 private:
  ScriptReader& r_;
};

// The data of one COPY FROM STDIN: the script's lines up to the line "\."
// (which is consumed and not sent) or the end of the input.
class CopyReader {
 public:
  explicit CopyReader(ScriptReader& r) : r_(r) {}
  // Fills buf with up to cap bytes of data lines, unchanged; 0 at the end.
  // The first call discards the rest of the line the COPY statement ended on.
  base::Result<size_t> Read(char* buf, size_t cap);

 private:
  ScriptReader& r_;
  bool started_ = false, done_ = false;
  std::string pending_;
  size_t off_ = 0;
};

}  // namespace quelt::db
