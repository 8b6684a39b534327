// What the shell gives its server child and what it reads back from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::desktop {

// The arguments after argv[0]: "-no-open", "-port", "7433", "-port-fallback",
// "-watch-stdin", then "-dir" and the raw QUELT_WORKSPACE when that is set,
// valid UTF-8 and not empty.
std::vector<std::string> ServerArguments(const std::optional<std::string>& queltWorkspace);

// The path of the server program beside the shell's executable; empty when
// the executable's directory cannot be determined.
std::string ServerProgramPath(const std::optional<std::string>& exePath);

// One line of the child's standard output (raw bytes, with or without its
// line terminator). When the text from the line's first "http://" to its end,
// trimmed, is a whole valid URL, gives that URL serialised; else nothing.
std::optional<std::string> NavigationTarget(std::string_view line);

}  // namespace quelt::desktop
