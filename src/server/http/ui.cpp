/*
 * Serves a set of embedded files over HTTP, with the index page standing in for whatever is not
 * found. The handler from UIHandler decodes the path, redirects an existing ".../index.html" to
 * its directory, or hands one file to ServeFile. ServeFile sets the headers and lets ParseRanges
 * decide between the whole file, one part, several parts and a 416. Headers are set before
 * WriteHeader, and the body follows it.
 */
#include "server/http/ui.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/files.h"

namespace quelt::server {

// An extension counts only when its dot comes after the last slash, so "v1.2/readme" has none and
// gets the generic binary type. Case is ignored: "LOGO.PNG" is image/png. The result points at
// static text, so the caller must not free it.
const char* ContentTypeFor(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string ext = base::Lower(path.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},    {"json", "application/json"},
      {"map", "application/json"},           {"svg", "image/svg+xml"},
      {"png", "image/png"},                  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                {"gif", "image/gif"},
      {"webp", "image/webp"},                {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},               {"woff", "font/woff"},
      {"ttf", "font/ttf"},                   {"otf", "font/otf"},
      {"wasm", "application/wasm"},          {"txt", "text/plain; charset=utf-8"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

namespace {

struct ByteRange {
  uint64_t start, length;
};

// Parses a Range header against a file size. nullopt: the header is
// malformed or no range overlaps (answer 416). An empty list: serve all.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view h, uint64_t size) {
  // Ranges are kept in the order the client sent them, neither sorted nor merged.
  std::vector<ByteRange> out;
  const std::string_view prefix = "bytes=";
  if (h.substr(0, prefix.size()) != prefix) return std::nullopt;
  h.remove_prefix(prefix.size());
  bool noOverlap = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto num = [](std::string_view s, uint64_t& v) {
    // The largest number of 19 digits still fits in 64 bits, so std::stoull cannot throw here;
    // signs and inner blanks are refused as well.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    v = std::stoull(std::string(s));
    return true;
  };
  while (true) {
    size_t comma = h.find(',');
    std::string_view part = trim(h.substr(0, comma));
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
      ByteRange r{};
      // A part without a start asks for the last n bytes: "-500" of a 2000-byte file gives start
      // 1500 and length 500, and "-5000" is cut to the whole file.
      if (a.empty()) {
        uint64_t n;
        if (!num(b, n)) return std::nullopt;
        if (n == 0) {
          noOverlap = true;
        } else {
          if (n > size) n = size;
          r = {size - n, n};
          // After the cut, n is 0 only for an empty file, where no suffix can overlap.
          if (n > 0) out.push_back(r);
          else noOverlap = true;
        }
      } else {
        uint64_t s;
        if (!num(a, s)) return std::nullopt;
        if (s >= size) {
          noOverlap = true;
        } else if (b.empty()) {
          out.push_back({s, size - s});
        } else {
          uint64_t e;
          // The order check comes before the cut to the file size. As s is already below size, e
          // stays at or above s and the length is at least 1: "0-9999" of 1000 bytes gives start
          // 0, length 1000.
          if (!num(b, e) || s > e) return std::nullopt;
          if (e >= size) e = size - 1;
          out.push_back({s, e - s + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  // One range that overlaps is enough; those beyond the end are simply dropped. With nothing but
  // blank parts, as in "bytes=", the list is empty without noOverlap, and the whole file is
  // served.
  if (out.empty() && noOverlap) return std::nullopt;
  return out;
}

// The file's own type wins, and the extension decides only when it is null or empty.
void ServeFile(ResponseWriter& w, Request& r, const EmbeddedFile& f) {
  const char* type = f.type && *f.type ? f.type : ContentTypeFor(f.path);
  w.Header().Set("Content-Type", type);
  w.Header().Set("Accept-Ranges", "bytes");
  std::string_view data(reinterpret_cast<const char*>(f.data), f.size);
  std::string range = r.header.Get("Range");
  if (range.empty()) {
    w.WriteHeader(200);
    (void)w.Write(data);
    return;
  }
  auto ranges = ParseRanges(range, f.size);
  if (!ranges) {
    w.Header().Set("Content-Range", fmt::format("bytes */{}", f.size));
    // Replaces the file's type set above, since the body is now a plain message.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(416);
    (void)w.Write("invalid range: failed to overlap\n");
    return;
  }
  uint64_t sum = 0;
  // For a 100-byte file, "0-99,0-0" adds up to 101 and so gets the whole file with status 200.
  for (const auto& br : *ranges) sum += br.length;
  if (ranges->empty() || sum > f.size) {
    // Ranges that add up to more than the file are not worth honouring.
    w.WriteHeader(200);
    (void)w.Write(data);
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    // The end in Content-Range is inclusive, hence the minus 1: start 0 and length 100 of 1000
    // bytes reads "bytes 0-99/1000".
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, f.size));
    w.WriteHeader(206);
    (void)w.Write(data.substr(br.start, br.length));
    return;
  }
  // Random, so that the file's own bytes are very unlikely to contain the delimiter and end a part
  // early.
  std::string boundary = base::RandomHex(15);
  std::string body;
  for (size_t i = 0; i < ranges->size(); ++i) {
    const ByteRange& br = (*ranges)[i];
    // The line break before a delimiter belongs to the delimiter, not to the part before it; the
    // first part has nothing to close and goes without.
    body += fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", i ? "\r\n" : "",
                        boundary, br.start, br.start + br.length - 1, f.size, type);
    body.append(data.substr(br.start, br.length));
  }
  body += fmt::format("\r\n--{}--\r\n", boundary);
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.WriteHeader(206);
  (void)w.Write(body);
}

}  // namespace

// The lambdas copy the span, not the files, so the array behind it must outlive the returned
// handler.
Handler UIHandler(std::span<const EmbeddedFile> files) {
  auto find = [files](std::string_view name) -> const EmbeddedFile* {
    for (const auto& f : files)
      if (name == f.path) return &f;
    return nullptr;
  };
  // Directories are not listed but inferred from file paths: "assets" is one if "assets/app.js"
  // exists, though "assets2.js" alone does not make it one. The strict size test keeps the index
  // p[name.size()] in bounds.
  auto isDir = [files](std::string_view name) {
    if (name.empty()) return true;
    for (const auto& f : files) {
      std::string_view p = f.path;
      if (p.size() > name.size() && p.substr(0, name.size()) == name && p[name.size()] == '/') return true;
    }
    return false;
  };
  return [find, isDir](ResponseWriter& w, Request& r) {
    std::string path;
    // Built by push_back: GCC 12 at -O2 warns wrongly (-Wrestrict) on
    // assigning a literal to a string that PathUnescape may have filled.
    if (!PathUnescape(r.path, path)) path.clear(), path.push_back('/');
    std::string name = path.substr(path.empty() || path[0] != '/' ? 0 : 1);
    if (name.empty()) name = "index.html";
    // name is never empty here, so back() is valid. An unknown path ending in "/index.html" does
    // not count as existing and gets the page instead of a redirect.
    bool exists = find(name) || (isDir(name) && name.find("//") == std::string::npos && name.back() != '/');
    std::string_view p = path;
    // The suffix has 11 characters and 10 are cut, which keeps the slash: "/docs/index.html"
    // becomes "/docs/". A request for "/" is not redirected, because the test looks at the path
    // and not at the substituted name.
    if (exists && p.size() >= 11 && p.substr(p.size() - 11) == "/index.html") {
      // A page is reached by its directory, as static servers do.
      std::string dir(p.substr(0, p.size() - 10));
      w.Header().Set("Location", dir + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
      w.WriteHeader(301);
      return;
    }
    // A directory passes the exists test but has no file of its own, so find gives null and the
    // index page takes over.
    const EmbeddedFile* f = exists ? find(name) : nullptr;
    // The root, any other directory and every unknown name get the page.
    if (!f) f = find("index.html");
    // Reached only when the given files hold no index.html.
    if (!f) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write("quelt: the browser application is not part of this build\n");
      return;
    }
    ServeFile(w, r, *f);
  };
}

}  // namespace quelt::server
