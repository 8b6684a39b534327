// The variable and placeholder syntaxes of the ecosystems discovery reads.
// Every resolver is a pure function of its text and the lookup it is given;
// references it cannot resolve stay in the text (or are removed where the
// ecosystem does so) and the warnings are the only report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "discover/discover.h"

namespace quelt::discover {

struct Resolved {
  std::string text;
  std::vector<std::string> warnings;
};

// ${NAME}, ${NAME:-default}, ${NAME:default}.
Resolved ResolveShellVars(std::string_view text, const Lookup& lookup);
// ${localEnv:NAME}, ${localEnv:NAME:default}; an unset one becomes nothing.
std::string ResolveLocalEnv(std::string_view text, const Lookup& lookup);
// .NET {NAME} (replaced only when set) and {!NAME}, {!NAME:default}.
Resolved ResolvePlaceholders(std::string_view text, const Lookup& lookup);
// Embedded Ruby <%= ENV['X'] %> and <%= ENV.fetch('X', 'd') { 'd' } %>.
Resolved ResolveERB(std::string_view text, const Lookup& lookup);

// A Python expression reading the environment (os.environ[...],
// os.environ.get, os.getenv, env(), config()).
struct PyEnv {
  bool isEnv = false;   // the expression was such a read
  std::string value;
  std::string warning;  // "NAME is not set" when unset without default
};
PyEnv PythonEnvValue(std::string_view expr, const Lookup& lookup);

// The NAME of a Prisma env("NAME"), or empty when the text is not one.
std::string EnvCallName(std::string_view text);

}  // namespace quelt::discover
