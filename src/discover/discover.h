// Connection discovery: finds the PostgreSQL connections that a workspace's
// project files already declare (.env files, compose and dev-container files,
// framework settings) and returns them as candidates for the connection list.
//
// Discovery only reads. It never fails: a file or an entry that cannot be
// read or understood contributes nothing, and problems with a definition that
// was understood travel as the candidate's warnings.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/connection.h"

namespace quelt::discover {

// One discovered connection.
struct Candidate {
  std::string ID;         // "disc:" + a suffix naming the file and the entry
  std::string Source;     // where it was found, shown as the connection's origin
  std::string Ecosystem;  // display word for the kind of project ("dotenv", ".NET", ...)
  config::Connection Conn;  // Conn.ID == ID once Scan returns
  std::vector<std::string> Warnings;  // remarks in the order they arose
  std::string SourceFile;  // workspace-relative path of the file read ('/' separators)
};

// A variable lookup: name to value; empty text means unset.
using Lookup = std::function<std::string(const std::string&)>;

// The extra directories to scan, from the comma-separated setting value:
// trimmed, cleaned, relative to the workspace, de-duplicated, at most 8.
std::vector<std::string> ParseDirs(std::string_view text);

// A text that changes whenever a file that Scan would read is added,
// removed, resized or touched (and when the directory list changes). Reads
// no file content except .NET project files. Empty for an empty root.
std::string Signature(const std::string& root, const std::vector<std::string>& dirs);

// Scans the workspace root (absolute) and the extra directories (from
// ParseDirs) and returns at most 64 candidates with distinct IDs. The lookup
// resolves variables the project files name (the process environment in the
// server); an empty function counts as a lookup that knows nothing.
std::vector<Candidate> Scan(const std::string& root, const std::vector<std::string>& dirs,
                            const Lookup& lookup);

}  // namespace quelt::discover
