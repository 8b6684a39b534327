// A small command-line parser in the style psql users and the desktop shell
// expect: flags with one or two dashes, "-name value" or "-name=value",
// switches set by their name alone (or "=true"/"=false"), and "--" ends the
// flags. Parsing stops at the first argument that is not a flag unless
// Interspersed is asked for, when flags may follow such arguments too (as
// psql reads them). The usage asked for with -help goes to standard output.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quelt::cli {

class FlagSet {
 public:
  // Each returns a pointer that the parser fills; valid for the set's life.
  std::string* String(const std::string& name, const std::string& def, const std::string& help);
  int* Int(const std::string& name, int def, const std::string& help);
  bool* Bool(const std::string& name, bool def, const std::string& help);

  // Written after an error and for -help. The default prints the defaults.
  void SetUsage(std::function<void(std::FILE*)> usage) { usage_ = std::move(usage); }
  // Lets an undefined -h ask for the usage as -help does, where it comes
  // among the flags: a bad flag before it is still reported as an error.
  void HelpOnH() { helpOnH_ = true; }
  // Flags may come after arguments that are not flags: "dir -no-open" sets
  // the switch and keeps "dir" as an argument.
  void Interspersed() { interspersed_ = true; }

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program name). On Error the message and the
  // usage have been written to err; on Help the usage to standard output.
  Outcome Parse(const std::vector<std::string>& args, std::FILE* err);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // Every flag in definition order with its help text, and its default when
  // that is not empty, off or zero.
  void PrintDefaults(std::FILE* out) const;

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    std::string name, help, def;
    Kind kind;
    std::string* s = nullptr;
    int* i = nullptr;
    bool* b = nullptr;
  };
  Flag* Find(const std::string& name);
  // Sets the flag from text; false with a message on a bad value.
  bool Set(Flag& f, const std::string& value, std::string& why);
  void Fail(std::FILE* err, const std::string& message);

  // Stable addresses for the value pointers handed out.
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<int>> ints_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> rest_;
  std::function<void(std::FILE*)> usage_;
  bool helpOnH_ = false;
  bool interspersed_ = false;
};

}  // namespace quelt::cli
