/*
 * Picks the handler for a request by comparing its method and raw path with the registered
 * patterns, segment by segment. Handle and Serve cut paths with the same SplitPath, so both sides
 * line up by index. Serve scans the whole route list, keeps the most specific match, and fills
 * r.pathValues before the handler runs. No lock guards the routes or the fallback, so registration
 * must be over before threads start serving.
 */
#include "server/http/router.h"

namespace quelt::server {

namespace {

// The views point into the caller's text, which must outlive them. A trailing slash counts:
// "/a/b/" gives "a", "b" and "", while "/" gives one empty segment.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler h) {
  Route rt;
  size_t sp = pattern.find(' ');
  std::string_view path = pattern;
  if (sp != std::string_view::npos) {
    rt.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
  }
  if (path == "/" && rt.method.empty()) {
    fallback_ = std::move(h);
    return;
  }
  for (std::string_view seg : SplitPath(path)) {
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    rt.segments.push_back(std::move(s));
  }
  rt.handler = std::move(h);
  routes_.push_back(std::move(rt));
}

bool Router::Match(const Route& rt, const std::vector<std::string_view>& raw,
                   std::vector<std::string>& decoded) const {
  if (rt.segments.size() != raw.size()) return false;
  decoded.assign(raw.size(), {});
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!PathUnescape(raw[i], decoded[i])) return false;
    const Segment& s = rt.segments[i];
    if (s.wildcard) {
      // Without this, "/a//b" would match "/a/{id}/b" with an empty id.
      if (raw[i].empty()) return false;
    } else if (decoded[i] != s.text) {
      return false;
    }
  }
  return true;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  std::vector<std::string_view> raw = SplitPath(r.path);
  const Route* best = nullptr;
  std::vector<std::string> bestDecoded, decoded;
  for (const Route& rt : routes_) {
    if (!rt.method.empty() && rt.method != r.method && !(rt.method == "GET" && r.method == "HEAD"))
      continue;
    if (!Match(rt, raw, decoded)) continue;
    // Stays false when no segment differs in kind, so of two equally specific routes the one
    // registered first wins.
    bool better = !best;
    if (best) {
      // Literal beats wildcard at the first segment where the two differ.
      for (size_t i = 0; i < rt.segments.size(); ++i) {
        bool a = rt.segments[i].wildcard, b = best->segments[i].wildcard;
        if (a != b) {
          better = !a;
          break;
        }
      }
    }
    if (better) {
      best = &rt;
      // Copied because the next Match call overwrites decoded, even when it fails.
      bestDecoded = decoded;
    }
  }
  if (!best) {
    if (fallback_) fallback_(w, r);
    return;
  }
  for (size_t i = 0; i < best->segments.size(); ++i)
    if (best->segments[i].wildcard) r.pathValues[best->segments[i].text] = bestDecoded[i];
  best->handler(w, r);
}

}  // namespace quelt::server
