// The handler of the embedded browser application. A path that names no
// embedded file is answered with the application's page (status 200), so
// deep links and mistyped API paths open the app; files are served with
// their content type and byte ranges, and ".../index.html" is redirected to
// its directory.
#pragma once

#include <span>
#include <string_view>

#include "server/http/embedded.h"
#include "server/http/http.h"

namespace quelt::server {

// Content type by file extension ("text/javascript; charset=utf-8").
const char* ContentTypeFor(std::string_view path);

// Over the given files (tests pass their own; the server the embedded ones).
Handler UIHandler(std::span<const EmbeddedFile> files);

}  // namespace quelt::server
