// Which functions a read-only run may reach, judged by OID on what the
// server planned (plan_check.h). The server's own pg_catalog functions
// (OIDs below 16384) by a reviewed list of names (builtins.cpp); extension functions that a
// DBA reads with every day by a reviewed list (guard_extensions.cpp);
// every other function by what the catalogue says of it: allowed when it
// is not volatile and does not belong to an extension that runs SQL given
// as text, reaches other servers, or reads or writes pages and server
// files. An aggregate is judged by its support functions (every aggregate
// is marked immutable, whatever they are), an operator by its function and
// the support functions of its operator families (what sorting, grouping
// and hashing call for it), a domain by the functions of its CHECK
// constraints, and where arrays, rows, ranges or greatest/least compare
// values, the default btree and hash classes' support of the types they
// are made of; no foreign table is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>

#include "db/pg/handles.h"
#include "base/context.h"
#include "base/error.h"
#include "db/pg/nodetext.h"
#include "db/sql/builtins.h"

namespace quelt::db {

using sql::AllowedBuiltin;

// Whether functions of the extension named so are refused whatever their
// volatility.
bool DeniedExtension(std::string_view name);

// Whether the function of the extension is on the reviewed list of those
// that only read, whatever their declared volatility.
bool AllowedExtensionFunction(std::string_view extension, std::string_view function);

// What the catalogue says of what planned statements reach, by OID. The
// facts of the server's own objects (OIDs below 16384, fixed for a server's
// release) are kept for as long as the connection lives; those of objects
// made in the database are asked again for each statement (a function can
// be replaced with another volatility under the same OID). Not
// thread-safe: it belongs to the connection's owner.
class FunctionCatalog {
 public:
  // Judges everything `reach` names, asking the catalogue on c (inside the
  // run's open transaction, in one query per round: domains' constraints
  // may name more) for what is not known. Gives the first refusal, such as
  // "read-only: function f is not allowed", "read-only: operator === is not
  // allowed" or "read-only: foreign table t is not allowed", or none. Fails
  // when the catalogue cannot be asked or does not know an object.
  base::Result<std::optional<base::Error>> Judge(const base::Context& ctx, pg::Conn& c,
                                                 const pg::NodeReach& reach);
  // Forgets everything (a new connection may see another server).
  void Clear();

  struct Function {
    unsigned oid = 0;
    std::string name, schema, extension;
    char volatility = 'v';
    std::vector<unsigned> support;  // an aggregate's support functions
    // An SQL function's body stored as a tree, and whether the function is
    // judged by it (what it runs) rather than by its label.
    std::string body{};
    bool byBody = false;
  };
  struct Operator {
    std::string name;
    unsigned function = 0;
    std::vector<unsigned> support;  // its operator families' support functions
  };
  struct Domain {
    unsigned base = 0;              // the type it is made from
    std::vector<std::string> checks;  // its CHECK constraints, as stored
  };

 private:
  // The server's own objects.
  std::unordered_map<unsigned, Function> functions_;
  std::unordered_map<unsigned, Operator> operators_;
  std::unordered_map<unsigned, Domain> domains_;
};

// Whether a function may be reached in a read-only run (its support
// functions aside), by the rules above.
bool AllowedFunction(const FunctionCatalog::Function& f);

}  // namespace quelt::db
