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

// One line of the child's standard error, as the splash reads it: the
// notice that the keyring waits for its unlock prompt (the child goes on
// waiting), or one of the child's own messages ("quelt: ..." but warnings),
// which says why it stopped should it end before its ready line.
struct ServerErrorLine {
  enum class Kind { Other, KeyringWait, Message };
  Kind kind = Kind::Other;
  std::string text;  // the message without "quelt: ", valid UTF-8
};
ServerErrorLine ReadServerErrorLine(std::string_view line);

// The splash page's state while no server page has come: "keyring" while
// the child waits for the keyring, "ended" when it ended before its ready
// line (with its last message, possibly empty). The script tells the
// splash; it does nothing on any other page.
std::string SplashStateScript(std::string_view state, std::string_view message);

}  // namespace quelt::desktop
