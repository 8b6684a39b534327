// Ending the process on an error that start-up or serving cannot survive,
// and keeping secrets out of such messages (and out of logged ones).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quelt::base {

// Registers a secret (a password, a key) that no fatal message may show.
void AddFatalSecret(const std::string& secret);

// The message with every registered secret, a URI's user-information
// password and a password=value pair masked.
std::string RedactSecrets(std::string_view message);

// Writes "quelt: ", the message (secrets masked) and a newline to standard
// error and ends the process with status 1 at once: no destructors, no
// exit handlers, which could race threads still running.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quelt::base
