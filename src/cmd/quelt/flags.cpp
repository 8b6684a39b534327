/*
 * Turns a command line into typed values that the caller reads through pointers. String, Int and
 * Bool each put the default in its own heap cell and record a flag pointing at it; Parse then
 * walks the arguments once, looks names up with Find and stores values through Set. Flags have to
 * be defined before Parse, as a name not in the list is refused. An error ends the walk, and flags
 * set before it keep their new values.
 */
#include "cmd/quelt/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/quote.h"

namespace quelt::cli {

// Only the pointer that matches the kind is filled; the other two stay null, so Set must choose by
// kind.
std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& help) {
  strings_.push_back(std::make_unique<std::string>(def));
  auto f = std::make_unique<Flag>(Flag{name, help, def, Kind::String});
  f->s = strings_.back().get();
  flags_.push_back(std::move(f));
  return strings_.back().get();
}

// The default is also kept as text (8080 as "8080"), because PrintDefaults works on text for every
// kind.
int* FlagSet::Int(const std::string& name, int def, const std::string& help) {
  ints_.push_back(std::make_unique<int>(def));
  auto f = std::make_unique<Flag>(Flag{name, help, std::to_string(def), Kind::Int});
  f->i = ints_.back().get();
  flags_.push_back(std::move(f));
  return ints_.back().get();
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  bools_.push_back(std::make_unique<bool>(def));
  auto f = std::make_unique<Flag>(Flag{name, help, def ? "true" : "false", Kind::Bool});
  f->b = bools_.back().get();
  flags_.push_back(std::move(f));
  return bools_.back().get();
}

// The match is exact; if a name is defined twice, the first definition takes the value and the
// second keeps its default.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

bool FlagSet::Set(Flag& f, const std::string& value, std::string& why) {
  switch (f.kind) {
    case Kind::String:
      *f.s = value;
      return true;
    case Kind::Int: {
      // strtol sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
      // number.
      errno = 0;
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      // strtol stops at the first non-digit, so "12x" leaves end at "x"; it also skips leading
      // blanks, so " 12" has to be caught by its first character.
      if (value.empty() || *end != 0 || value[0] == ' ' || value[0] == '\t') {
        why = "parse error";
        return false;
      }
      // Where long has 64 bits, 3000000000 converts without ERANGE, so the int limits are tested
      // too.
      if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        why = "value out of range";
        return false;
      }
      *f.i = static_cast<int>(v);
      return true;
    }
    case Kind::Bool:
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
          value == "True") {
        *f.b = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                 value == "FALSE" || value == "False") {
        *f.b = false;
      } else {
        why = "parse error";
        return false;
      }
      return true;
  }
  return false;
}

void FlagSet::Fail(std::FILE* err, const std::string& message) {
  std::fprintf(err, "%s\n", message.c_str());
  if (usage_)
    usage_(err);
  else
    PrintDefaults(err);
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::FILE* err) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {  // "-" alone is an argument
      if (!interspersed_) break;
      rest_.push_back(a);
      continue;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail(err, "bad flag syntax: " + a);
      return Outcome::Error;
    }
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits: "-name=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = Find(name);
    if (!f) {
      // Reached only when Find fails, so a program may define its own help or h flag.
      if (name == "help" || (helpOnH_ && name == "h")) {
        // Asked for: the usage is the answer, so it goes where answers go
        // ("quelt --help | less").
        if (usage_)
          usage_(stdout);
        else
          PrintDefaults(stdout);
        std::fflush(stdout);
        return Outcome::Help;
      }
      Fail(err, "flag provided but not defined: -" + name);
      return Outcome::Error;
    }
    // A switch does not take the next argument: in "-x false" the word "false" is read on its own.
    if (f->kind == Kind::Bool && !hasValue) {
      *f->b = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        Fail(err, "flag needs an argument: -" + name);
        return Outcome::Error;
      }
      // Taken whatever it looks like: "-name -x" gives the value "-x".
      value = args[++i];
    }
    std::string why;
    if (!Set(*f, value, why)) {
      const char* what = f->kind == Kind::Bool ? "invalid boolean value" : "invalid value";
      Fail(err, fmt::format("{} {} for flag -{}: {}", what, base::Quote(value), name, why));
      return Outcome::Error;
    }
  }
  // After a full walk i equals args.size() and this adds nothing. After a break it appends the
  // unread tail: interspersed, "a -- -b" leaves "a" and "-b".
  rest_.insert(rest_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

void FlagSet::PrintDefaults(std::FILE* out) const {
  for (const auto& f : flags_) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::String) line += " string";
    if (f->kind == Kind::Int) line += " int";
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->help;
    bool zero = f->def.empty() || f->def == "false" || f->def == "0";
    if (!zero) {
      if (f->kind == Kind::String)
        line += " (default " + base::Quote(f->def) + ")";
      else
        line += " (default " + f->def + ")";
    }
    std::fprintf(out, "%s\n", line.c_str());
  }
}

}  // namespace quelt::cli
