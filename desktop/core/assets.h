// The shell's own web assets.
#pragma once

#include <string_view>

namespace quelt::desktop {

// The splash page "index.html", shown until the server's address arrives.
std::string_view SplashHTML();

}  // namespace quelt::desktop
