/*
 * Turns an errno value into an error value reading "context: text", with the first letter of the
 * system's text lower-cased.
 */
#include "base/error.h"

#include <cstring>

namespace quelt::base {

std::unexpected<Error> FailErrno(std::string_view context, int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg(text ? text : "unknown error");
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Fail(fmt::format("{}: {}", context, msg));
}

}  // namespace quelt::base
