// Which functions a read-only run may call. Built-in (pg_catalog) functions
// by a reviewed list of names (guard_builtins.cpp); extension functions by
// a reviewed list of those that only read or compute (guard_extensions.cpp);
// every other function, and the function behind every operator, by what the
// catalogue says of it: allowed when it is not volatile and does not belong
// to an extension that runs SQL given as text, reaches other servers, or
// reads or writes pages and server files.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/error.h"

namespace quelt::db {

// Whether name is on the reviewed list of built-in functions.
bool AllowedBuiltin(std::string_view name);

// Whether functions of the extension named so are refused whatever their
// volatility.
bool DeniedExtension(std::string_view name);

// Whether the function of that name belonging to that extension is on the
// reviewed list of extension functions that only read or compute, allowed
// whatever their declared volatility (guard_extensions.cpp).
bool AllowedExtensionFunction(std::string_view extension, std::string_view function);

// A function or operator as a statement names it: schema only when the
// statement qualifies the name.
struct CalledName {
  std::string schema;
  std::string name;
  bool isOperator = false;
};

// What the catalogue says about the names a connection's statements call,
// looked up once per name and kept for as long as the connection lives. A
// name the catalogue does not know is asked again next time (an extension
// may have been created since). Not thread-safe: it belongs to the
// connection's owner.
class FunctionCatalog {
 public:
  // Looks up, in one catalogue query on c, every name of `names` not known
  // yet. c must be idle.
  base::Status Lookup(const base::Context& ctx, PGconn* c, const std::vector<CalledName>& names);
  // Whether every function the name may stand for is allowed (of any schema
  // when it is not qualified). Lookup must have covered the name.
  bool Allowed(const CalledName& n) const;
  // Forgets everything (a new connection may see other functions).
  void Clear();

 private:
  struct Entry {
    std::string schema;     // the function's schema
    std::string function;   // the function's name (an operator's function for operators)
    std::string extension;  // "" when it belongs to none
    char volatility = 'v';
  };
  std::map<std::string, std::vector<Entry>> functions_;
  std::map<std::string, std::vector<Entry>> operators_;
};

}  // namespace quelt::db
