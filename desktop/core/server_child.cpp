/*
 * Builds the server child's command line and interprets the lines it prints. Standard output lines
 * go through NavigationTarget to find the page address, standard error lines through
 * ReadServerErrorLine, and SplashStateScript turns a state and message into a call on the splash
 * page.
 */
#include "core/server_child.h"

#include <boost/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "core/app_config.h"
#include "core/url.h"

namespace quelt::desktop {

std::vector<std::string> ServerArguments(const std::optional<std::string>& ws) {
  std::vector<std::string> args = {"-no-open", "-port", "7433", "-port-fallback", "-watch-stdin"};
  if (ws && !ws->empty() && base::IsValidUTF8(*ws)) {
    args.push_back("-dir");
    args.push_back(*ws);
  }
  return args;
}

std::string ServerProgramPath(const std::optional<std::string>& exePath) {
  if (!exePath) return "";
  size_t slash = exePath->find_last_of('/');
  if (slash == std::string::npos) return "";
  // The slash is kept: "/opt/q/shell" yields "/opt/q/" plus the program name.
  return exePath->substr(0, slash + 1) + std::string(kServerProgram);
}

std::optional<std::string> NavigationTarget(std::string_view line) {
  std::string text = base::ValidUTF8(line);
  size_t at = text.find("http://");
  if (at == std::string::npos) return std::nullopt;
  // Text after the address is not cut off, so trailing words become part of the candidate and are
  // judged by the parser.
  std::string_view candidate = base::TrimView(std::string_view(text).substr(at));
  auto url = ParseHTTPURL(candidate);
  if (!url) return std::nullopt;
  return url->href;
}

ServerErrorLine ReadServerErrorLine(std::string_view line) {
  std::string text = base::ValidUTF8(base::TrimView(line));
  constexpr std::string_view kPrefix = "quelt: ";
  if (!text.starts_with(kPrefix)) return {};
  text.erase(0, kPrefix.size());
  // The keyring notice also starts with the prefix, so it must be picked out before the general
  // Message case.
  if (text.starts_with("waiting for the desktop keyring")) return {ServerErrorLine::Kind::KeyringWait, text};
  if (text.starts_with("warning: ")) return {};
  return {ServerErrorLine::Kind::Message, text};
}

std::string SplashStateScript(std::string_view state, std::string_view message) {
  namespace json = boost::json;
  // Serialising both values as JSON strings supplies their quotes and escapes, so a message
  // containing quotes stays one argument.
  return "window.__queltSplash && window.__queltSplash(" + json::serialize(json::string(state)) + ", " +
         json::serialize(json::string(base::ValidUTF8(message))) + ");";
}

}  // namespace quelt::desktop
