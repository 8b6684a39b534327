// connectionView: the one JSON shape in which every kind of connection
// (saved, environment, discovered, shared) reaches the browser. Secrets
// never leave the server; the view only says whether each one is set.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/connection.h"
#include "config/records.h"

namespace quelt::server {

using StatsMap = std::map<std::string, config::ConnStats>;

// What an ephemeral or shared connection adds to its view.
struct ViewOrigin {
  std::string origin;  // "env", "discovered" or "shared"
  std::string detail;
  std::string sourceFile;
  std::string ecosystem;
  std::vector<std::string> warnings;
};

// The key under which one entry of the connection list keeps its connect
// statistics and, for the entries the user does not own, its own name: a
// saved connection's identity; for the command line's, a discovered and a
// shared connection, its id and identity joined by "@", so that entries
// with equal parameters keep apart (a failed test of one never marks the
// others). A connection that is no entry yet (a new one tried from its
// form, without an id) has its identity: what the form saves is a saved
// connection, and its first test counts for it.
std::string EntryKey(const config::Connection& c);

// Keys in their fixed order; statistics come from stats under the
// connection's EntryKey (null: none).
// hash: the connection's ParamsHash when the caller has it (else computed).
boost::json::object View(const config::Connection& c, const StatsMap* stats, bool connected,
                         const ViewOrigin* origin = nullptr, const std::string* hash = nullptr);

// The comparison form of a saved connection for deciding whether an edit
// changed what its sessions connect to.
config::Connection ComparisonForm(config::Connection c);

}  // namespace quelt::server
