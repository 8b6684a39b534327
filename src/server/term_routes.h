// The terminal routes: create, list, stream, feed, resize and close the
// shells of the browser's terminal panel, each behind the terminal guard.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace quelt::server {

class Router;
class Server;

// "POST /api/term", "GET /api/term", "GET /api/term/{tid}/stream",
// "POST /api/term/{tid}/input", "POST /api/term/{tid}/resize" and
// "DELETE /api/term/{tid}", in this order, each wrapped in termGuard.
void registerTermRoutes(Router& router, Server& s);

// Refuses, in this order: no terminal manager or no platform support (501
// term_unsupported), terminals switched off (403 term_disabled), a request
// without the header X-Quelt-Terminal: 1 (403 "forbidden"), and an Origin
// that is not this server's (403 "forbidden origin"). The header cannot be
// sent by a page of another site without a preflight that is never
// granted, so it keeps those pages from driving a shell.
Handler termGuard(Server& s, Handler h);

// Off when terminal.enabled is the text "off" in either settings file. A
// workspace's settings may turn terminals off but never on: its "on" never
// overrides a global "off".
bool terminalEnabled(const Server& s);

// A setting's value for the terminals, read anew on every call: the
// workspace's non-empty text, else the global one. terminal.shell is read
// from the global settings only: a workspace's settings come with whatever
// repository was opened and must not choose the program a terminal runs.
std::optional<std::string> terminalSetting(const Server& s, std::string_view key);

}  // namespace quelt::server
