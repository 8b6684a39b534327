// The records of the configuration store's files and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace quelt::config {

// Name and description of a connection, kept in connmeta.json under its
// identity. Each key is left out when empty.
struct ConnMeta {
  std::string Name;         // "name"
  std::string Description;  // "description"
  bool operator==(const ConnMeta&) const = default;
};

// Connect statistics, kept in connstats.json under the identity.
struct ConnStats {
  base::Time LastConnected;   // "lastConnected" (always; zero time when never)
  std::string ServerVersion;  // "serverVersion"
  int64_t ConnectCount = 0;   // "connectCount"
  base::Time LastFailed;      // "lastFailed" (left out when zero)
  std::string LastError;      // "lastError"
  int64_t FailCount = 0;      // "failCount"
};

// One run of SQL, newest first in history.json.
struct HistoryEntry {
  std::string ConnectionID;  // "connectionId"
  std::string SQL;           // "sql"
  std::string At;            // "at": RFC 3339 text made by the caller
  int64_t DurationMS = 0;    // "durationMs"
  int64_t Rows = 0;          // "rows"
  std::string Error;         // "error" (left out when empty)
  std::string Source;        // "source" (left out when empty; "mcp")
  bool operator==(const HistoryEntry&) const = default;
};

// A recently opened workspace directory.
struct RecentDir {
  std::string Path;         // "path"
  base::Time LastOpenedAt;  // "lastOpenedAt"
};

// The store's small settings record: two keys of the global settings.json
// plus the Anthropic API key, which lives in the vault.
struct Settings {
  bool MCPHTTPEnabled = false;  // "mcpHttpEnabled" (always)
  std::string AnthropicAPIKey;  // "anthropicApiKey" (left out when empty)
  std::string AIModel;          // "aiModel" (left out when empty)
  bool operator==(const Settings&) const = default;
};

// The heartbeat record of one running `quelt mcp` process.
struct MCPSession {
  int64_t PID = 0;        // "pid"
  bool ReadOnly = false;  // "readOnly"
  std::string StartedAt;  // "startedAt": text made by the caller
  bool operator==(const MCPSession&) const = default;
};

// JSON forms, keys in the record's field order. The readers ignore unknown
// keys and refuse a value of the wrong type.
boost::json::object ConnMetaToJSON(const ConnMeta& m);
base::Result<ConnMeta> ConnMetaFromJSON(const boost::json::value& v);
boost::json::object ConnStatsToJSON(const ConnStats& s);
base::Result<ConnStats> ConnStatsFromJSON(const boost::json::value& v);
boost::json::object HistoryEntryToJSON(const HistoryEntry& h);
base::Result<HistoryEntry> HistoryEntryFromJSON(const boost::json::value& v);
boost::json::object RecentDirToJSON(const RecentDir& d);
base::Result<RecentDir> RecentDirFromJSON(const boost::json::value& v);
base::Result<Settings> SettingsFromJSON(const boost::json::value& v);
boost::json::object MCPSessionToJSON(const MCPSession& s);
base::Result<MCPSession> MCPSessionFromJSON(const boost::json::value& v);

}  // namespace quelt::config
