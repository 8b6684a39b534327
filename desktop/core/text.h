// A JSON string literal writer (UTF-8 checks and repair: base/utf8.h).
#pragma once

#include <string>
#include <string_view>

namespace quelt::desktop {

// A JSON string literal: double quotes, JSON escapes; U+2028 and U+2029 are
// escaped too so that the literal is also valid JavaScript everywhere. Unlike
// base's writer it leaves < > & as they are: the literal goes straight into a
// script the view runs, never into HTML, and menu scripts are pinned as sent.
std::string JSONString(std::string_view utf8);

}  // namespace quelt::desktop
