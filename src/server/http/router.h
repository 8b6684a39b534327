// Method-and-path routing. A pattern is "METHOD /a/{name}/b" or "/a/b" for
// every method; a GET route answers HEAD too. Each {name} takes one whole,
// non-empty segment of the raw (still percent-encoded) path, so an encoded
// "/" inside an id never splits it, and is handed to the handler decoded.
// Where several routes match, the one with a literal segment at the first
// place where they differ wins. Whatever no route takes, any path and any
// method, goes to the fallback.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http/http.h"

namespace quelt::server {

class Router {
 public:
  // Adds a route; the pattern "/" (any method) becomes the fallback.
  void Handle(std::string_view pattern, Handler h);
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;  // empty for every method
    std::vector<Segment> segments;
    Handler handler;
  };
  bool Match(const Route& rt, const std::vector<std::string_view>& raw,
             std::vector<std::string>& decoded) const;

  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace quelt::server
