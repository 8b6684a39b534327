// What a statement's tree does to one run-time setting: SET / RESET of it,
// and calls of set_config naming it, found anywhere in the tree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quelt::db::sql {

// The node under a type cast ('off'::text), or the node itself.
const boost::json::value* Uncast(const boost::json::value* v);

// The text of a string constant ('name' or 'name'::text), when it is one.
std::optional<std::string> ConstText(const boost::json::value* v);

// The arguments of a call of set_config (a FuncCall node's fields, named
// bare or schema-qualified): its setting and its new value, each null when
// not given; nullopt when the call is of another function.
struct SetConfigArgs {
  const boost::json::value* setting = nullptr;
  const boost::json::value* value = nullptr;
};
std::optional<SetConfigArgs> SetConfigCall(const boost::json::object& call);

// Whether the tree calls set_config anywhere with arguments `may` takes for
// a change that matters. Walked without recursion: a tree may be deep.
bool CallsSetConfig(const boost::json::value& tree, const std::function<bool(const SetConfigArgs&)>& may);

// Whether a setting's name (as the server looks it up: folded to lower
// case, quoted or not) is `name`.
bool IsSetting(std::string_view written, std::string_view name);

// The encoding a statement may switch client_encoding to, other than
// UTF8: SET client_encoding / SET NAMES to another value, or a call of
// set_config naming client_encoding (as a constant) with any value but a
// constant UTF8. Quelt's connections read results and send text as UTF-8,
// so such a change would corrupt every value that follows. A RESET or SET
// ... TO DEFAULT goes back to the connection's own UTF8. Gives the new
// value as written ("LATIN1"; "a value computed at run time" when it is
// not a constant), or nullopt.
std::optional<std::string> ClientEncodingChange(const boost::json::value& tree);

// Whether text holds word (lower case) in any letter case; found by the
// character `key` of word (a rare one, in either case), then compared.
bool HoldsFolded(std::string_view text, std::string_view word, char key);

// Whether a text may hold such a change at all (it names client_encoding,
// SET and NAMES, or a Unicode-escaped identifier, in any letter case): the
// tree of a text that does not need not be walked.
bool MayChangeClientEncoding(std::string_view text);

}  // namespace quelt::db::sql
