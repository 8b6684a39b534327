// Handing the session to other programs: the desktop app (a browser:
// base/browser.h).
#pragma once

#include <string>
#include <vector>

#include "config/connection.h"

namespace quelt::cli {

// The entries ("NAME=value") that describe a connection to PostgreSQL's own
// tools: PGHOST, PGPORT, PGDATABASE, PGUSER always, then PGPASSWORD,
// PGSSLMODE, PGSSLROOTCERT, PGSSLCERT, PGSSLKEY when non-empty. A port of 0
// means "the default" and gives no PGPORT entry: "PGPORT=0" is refused by
// every reader, ours included. SSH settings are not passed.
std::vector<std::string> PgEnv(const config::Connection& c);

// Whether a graphical session is there to show a window in (DISPLAY or
// WAYLAND_DISPLAY set); without one a started desktop app shows nothing.
bool HaveDisplay();

// Starts quelt-desktop from PATH, with no arguments and the null device for
// its standard streams, in our environment plus QUELT_WORKSPACE and the
// extra entries (which replace inherited ones of the same name); the names
// in `unset` are removed from what it inherits. Not waited for. Returns
// whether it started; false without a display.
bool LaunchDesktopApp(const std::string& workspace, const std::vector<std::string>& extra,
                      const std::vector<std::string>& unset = {});

}  // namespace quelt::cli
