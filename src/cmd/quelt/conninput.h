// The command line's connection input read as libpq reads it, and the
// process's arguments kept free of passwords.
#pragma once

#include <optional>
#include <string>

#include "config/connection.h"

namespace quelt::cli {

// Why libpq would refuse the -d text (a URI or key=value text; any other
// text is a database name and passes), in libpq's own words, or nullopt.
// The connection's SSL mode is checked against the modes libpq knows, as
// its connect does. The message may quote the text; the caller masks the
// password.
std::optional<std::string> LibpqRefusal(const std::string& dText, const config::Connection& c);

// The values libpq reads from the -d text (a URI or key=value text) for the
// fields it fills with one value each (database, user, password, SSL mode
// and files) put into c, where libpq's reading differs from the parameter
// reader's (a "#" in the path is part of the database name, a "+" in the
// query stays a "+"). Host and port stay as read: of a host list only the
// first counts. A user given with -U still wins.
void TakeLibpqValues(const std::string& dText, bool userFlag, config::Connection& c);

// Overwrites the process's argument area (what /proc/PID/cmdline shows to
// every local account, and what a forked child keeps) with the arguments
// minus their passwords. Call first thing in main, before any thread or
// child exists; argv's strings are not to be read after it.
void HidePasswordsFromArguments(int argc, char** argv);

}  // namespace quelt::cli
