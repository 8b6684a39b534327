// The terminal routes: create, list, stream, feed, resize and close the
// shells of the browser's terminal panel, each behind the terminal guard.
//
// Locks: none of its own; the terminal manager and its terminals guard
// themselves, and the settings are read anew on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/appsettings.h"
#include "server/http/http.h"
#include "server/http/router.h"

namespace quelt::term {
class Manager;  // the terminal manager (package term)
}

namespace quelt::server {

class TermRoutes {
 public:
  // Both borrowed; either may be null (no terminals; default settings).
  TermRoutes(term::Manager* mgr, config::AppSettings* settings) : mgr_(mgr), settings_(settings) {}

  // "POST /api/term", "GET /api/term", "GET /api/term/{tid}/stream",
  // "POST /api/term/{tid}/input", "POST /api/term/{tid}/resize" and
  // "DELETE /api/term/{tid}", in this order, each wrapped in Guard.
  void Register(Router& router);

  // Refuses, in this order: no terminal manager or no platform support (501
  // term_unsupported), terminals switched off (403 term_disabled), a request
  // without the header X-Quelt-Terminal: 1 (403 "forbidden"), and an Origin
  // that is not this server's (403 "forbidden origin"). The header cannot be
  // sent by a page of another site without a preflight that is never
  // granted, so it keeps those pages from driving a shell.
  Handler Guard(Handler h) const;

  // Off when terminal.enabled is the text "off" in either settings file. A
  // workspace's settings may turn terminals off but never on: its "on" never
  // overrides a global "off".
  bool Enabled() const;

  // A setting's value for the terminals, read anew on every call: the
  // workspace's non-empty text, else the global one. terminal.shell is read
  // from the global settings only: a workspace's settings come with whatever
  // repository was opened and must not choose the program a terminal runs.
  std::optional<std::string> Setting(std::string_view key) const;

 private:
  void HandleCreateTerm(ResponseWriter& w, Request& r) const;
  void HandleListTerms(ResponseWriter& w, Request& r) const;
  void HandleTermStream(ResponseWriter& w, Request& r) const;
  void HandleTermInput(ResponseWriter& w, Request& r) const;
  void HandleTermResize(ResponseWriter& w, Request& r) const;
  void HandleTermDelete(ResponseWriter& w, Request& r) const;

  term::Manager* mgr_;
  config::AppSettings* settings_;
};

}  // namespace quelt::server
