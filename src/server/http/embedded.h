// The browser application's built files, compiled into the program by the
// build (cmake/embed.cmake writes the table and one .incbin per file).
#pragma once

#include <cstddef>
#include <span>

namespace quelt::server {

struct EmbeddedFile {
  const char* path;           // relative to the build's root: "index.html", "assets/app-1a2b.js"
  const char* type;           // Content-Type chosen by the file's extension
  const unsigned char* data;
  size_t size;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace quelt::server
