// The command line of `quelt`: its flags, positional arguments and usage.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quelt::cli {

struct CommandLine {
  std::string host = "127.0.0.1";
  int port = 7433;
  bool noOpen = false;
  bool app = false;
  bool browser = false;
  bool portFallback = false;
  bool version = false;
  std::string dir;
  bool watchStdin = false;
  // psql-style connection input: -h -p -U -d.
  std::string pgHost, pgPort, pgUser, pgDatabase;
  // What followed the flags.
  std::vector<std::string> args;
};

// Parses the arguments after the program name (flags may follow the
// positional arguments, up to a "--"), then reads the positional arguments: the first postgres:// or postgresql:// URI stands in for -d
// and the first other argument for -dir, each only when the flag is empty.
// Returns nullopt with *status set: 0 for -help (the usage written to
// standard output), 2 for a bad flag or value (the message and the usage
// written to err).
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::FILE* err,
                                            int* status);

// The usage text followed by the flag list.
void Usage(std::FILE* out);

}  // namespace quelt::cli
