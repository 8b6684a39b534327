// Per-workspace state kept under the global directory, in files named by a
// short key of the workspace path: the UI state document
// (sessions/<key>.json), the scripts directory (scripts/<key>) and the Log
// panel's event log (logs/<key>.jsonl, rotated to logs/<key>.1.jsonl), plus
// the one-time moves of their older layouts.
//
// Writers of one workspace's document, and appends and rotations of its
// log, are serialised by the file's path lock, so a page-hide beacon racing
// a save never tears the document and a rotation never drops an append.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelt::server {

inline constexpr size_t kUIStateMax = 16u << 20;    // 16 MiB
inline constexpr size_t kEventAppendMax = 256u << 10;  // 256 KiB read per append
inline constexpr size_t kEventLogRotate = 512u << 10;  // rotate past 512 KiB
inline constexpr int kEventReadDefault = 500;
inline constexpr int kEventReadMax = 2000;

// First 16 lower-case hex characters of SHA-256 over the lexically cleaned path.
std::string WorkspaceKey(std::string_view path);

// Each empty without a workspace or a global directory.
std::string UIStateFilePath(const std::string& workspace, const std::string& globalDir);
std::string ScriptsDirPath(const std::string& workspace, const std::string& globalDir);
std::string EventLogFilePath(const std::string& workspace, const std::string& globalDir);
// logs/<key>.1.jsonl beside the log; the old one-array form logs/<key>.json.
std::string RotatedLogPath(const std::string& logPath);
std::string LegacyLogPath(const std::string& logPath);

// The stored document, or nullopt when there is none or it cannot be read.
std::optional<std::string> ReadUIState(const std::string& path);
// Replaces the document whole (a temporary file renamed over it).
base::Status WriteUIState(const std::string& path, std::string_view doc);

// Moves <localDir>/session.json to the session file when that does not exist
// yet, then removes the old file and, when it is empty, the local directory.
void MigrateLocalUIState(const std::string& localDir, const std::string& uiStatePath);
// Turns logs/<key>.json (one JSON array) into JSON Lines, each element as it
// stands in the old file; the old file is removed unless the write failed.
void MigrateLegacyEventLogFile(const std::string& logPath);

// The non-empty, valid JSON lines of a file, trimmed, in order.
std::vector<std::string> ReadLogLines(const std::string& path);
// The last `limit` lines of the rotated file followed by the current one.
std::vector<std::string> ReadEventLog(const std::string& logPath, int limit);
// Appends a body (a line feed added when missing) in one write and rotates
// past kEventLogRotate; a blank body writes nothing.
base::Status AppendEventLog(const std::string& logPath, std::string_view body);
// Removes the log, its rotated file and the old-form file.
void ClearEventLog(const std::string& logPath);

// The read limit from the query text: default 500, at least 1, at most 2000.
int EventLogLimit(std::string_view text, bool present);

}  // namespace quelt::server
