// The shell's own web assets.
#pragma once

#include <string_view>

namespace quelt::desktop {

// The splash page "index.html", shown until the server's address arrives.
std::string_view splash_html();

}  // namespace quelt::desktop
