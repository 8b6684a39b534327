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

// Keys in their fixed order; statistics come from stats under the
// connection's identity (null: none).
// hash: the connection's ParamsHash when the caller has it (else computed).
boost::json::object View(const config::Connection& c, const StatsMap* stats, bool connected,
                         const ViewOrigin* origin = nullptr, const std::string* hash = nullptr);

// The comparison form of a saved connection for deciding whether an edit
// changed what its sessions connect to.
config::Connection ComparisonForm(config::Connection c);

}  // namespace quelt::server
