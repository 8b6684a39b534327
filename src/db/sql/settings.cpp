/*
 * Reads a parse tree for what it would do to a run-time setting, client_encoding above all.
 * ClientEncodingChange settles a top-level SET by that node's own fields; for other statements it
 * gives CallsSetConfig a predicate, which is shown the calls SetConfigCall recognises until it
 * accepts one. Values count only as constants, which ConstText takes out from under their casts.
 * MayChangeClientEncoding looks at the bare text, so that a caller can skip the tree.
 */
#include "db/sql/settings.h"

#include <vector>

#include <boost/json.hpp>

#include "base/ascii.h"
#include "db/pg/parse.h"

namespace quelt::db::sql {
namespace {

namespace json = boost::json;

std::string_view Str(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Whether a constant names UTF8 as the server reads an encoding's name:
// letter case and everything but letters and digits do not count, and
// UNICODE is another name of it.
bool NamesUtf8(const json::value* v) {
  // A null or computed value gives false, so callers treat it as a change. 'Utf-8' folds to utf8
  // and passes; 'LATIN1' folds to latin1 and does not.
  auto t = ConstText(v);
  if (!t) return false;
  std::string k;
  for (char c : *t)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k.push_back(base::Lower(c));
  return k == "utf8" || k == "unicode";
}

// The value a constant gives, or the words for one computed at run time.
std::string Written(const json::value* v) { return ConstText(v).value_or("a value computed at run time"); }

}  // namespace

const json::value* Uncast(const json::value* v) {
  // At most eight casts are taken off; a value under more stays a TypeCast, which ConstText does
  // not take for a constant. A cast without arg ends the loop with null.
  for (int i = 0; i < 8 && v && pg::NodeKind(*v) == "TypeCast"; i++)
    v = v->as_object().begin()->value().as_object().if_contains("arg");
  return v;
}

std::optional<std::string> ConstText(const json::value* v) {
  v = Uncast(v);
  const auto* arg = v ? v->if_object() : nullptr;
  const auto* c = arg ? arg->if_contains("A_Const") : nullptr;
  const auto* sv = c && c->is_object() ? c->as_object().if_contains("sval") : nullptr;
  if (!sv || !sv->is_object()) return std::nullopt;
  return std::string(Str(sv->as_object(), "sval"));
}

std::optional<SetConfigArgs> SetConfigCall(const json::object& call) {
  const auto* name = call.if_contains("funcname");
  if (!name || !name->is_array() || name->as_array().empty()) return std::nullopt;
  const auto* last = name->as_array().back().if_object();
  const auto* str = last ? last->if_contains("String") : nullptr;
  if (!str || !str->is_object() || Str(str->as_object(), "sval") != "set_config") return std::nullopt;
  SetConfigArgs out;
  size_t position = 0;
  if (const auto* args = call.if_contains("args"); args && args->is_array()) {
    for (const auto& a : args->as_array()) {
      // A named argument does not advance position, and a third positional one (is_local) is
      // passed over.
      if (pg::NodeKind(a) == "NamedArgExpr") {
        const auto& n = a.as_object().begin()->value().as_object();
        std::string_view which = Str(n, "name");
        if (which == "setting_name") out.setting = n.if_contains("arg");
        else if (which == "new_value") out.value = n.if_contains("arg");
        continue;
      }
      if (position == 0) out.setting = &a;
      else if (position == 1) out.value = &a;
      position++;
    }
  }
  return out;
}

bool CallsSetConfig(const json::value& tree, const std::function<bool(const SetConfigArgs&)>& may) {
  std::vector<const json::value*> todo{&tree};
  while (!todo.empty()) {
    const json::value* v = todo.back();
    todo.pop_back();
    if (const auto* arr = v->if_array()) {
      for (const auto& e : *arr) todo.push_back(&e);
    } else if (const auto* obj = v->if_object()) {
      for (const auto& [key, child] : *obj) {
        if (key == "FuncCall" && child.is_object())
          if (auto call = SetConfigCall(child.as_object()); call && may(*call)) return true;
        // A FuncCall that `may` refused is pushed like other children, so a call nested in its
        // arguments is still found.
        if (child.is_object() || child.is_array()) todo.push_back(&child);
      }
    }
  }
  return false;
}

bool IsSetting(std::string_view written, std::string_view name) { return base::Lower(written) == name; }

std::optional<std::string> ClientEncodingChange(const json::value& tree) {
  constexpr std::string_view kName = "client_encoding";
  if (pg::NodeKind(tree) == "VariableSetStmt") {
    const auto& o = tree.as_object().begin()->value().as_object();
    // SET NAMES sets client_encoding too.
    if (Str(o, "kind") == "VAR_SET_VALUE" && IsSetting(Str(o, "name"), kName)) {
      const auto* args = o.if_contains("args");
      // Anything but exactly one value leaves this null, which NamesUtf8 refuses and Written
      // reports as computed at run time.
      const json::value* value =
          args && args->is_array() && args->as_array().size() == 1 ? &args->as_array()[0] : nullptr;
      if (!NamesUtf8(value)) return Written(value);
    }
    return std::nullopt;
  }
  std::optional<std::string> found;
  CallsSetConfig(tree, [&](const SetConfigArgs& call) {
    auto named = ConstText(call.setting);
    if (!named || !IsSetting(*named, kName) || NamesUtf8(call.value)) return false;
    found = Written(call.value);
    return true;
  });
  return found;
}

bool HoldsFolded(std::string_view text, std::string_view word, char key) {
  const size_t at = word.find(key);
  const char keys[] = {key, key >= 'a' && key <= 'z' ? static_cast<char>(key - 'a' + 'A') : key, '\0'};
  // Starting at offset `at` keeps i - at from going below zero, and needs key to occur in word.
  // For names in "SET NAMES", key m has at = 2, the M is found at i = 6, and the comparison starts
  // at 4.
  for (size_t i = text.find_first_of(keys, at); i != std::string_view::npos; i = text.find_first_of(keys, i + 1)) {
    // Later hits lie further right, so once the word runs past the end none of them can fit.
    if (i + word.size() - at > text.size()) return false;
    size_t k = 0, from = i - at;
    while (k < word.size() && base::Lower(text[from + k]) == word[k]) k++;
    if (k == word.size()) return true;
  }
  return false;
}

bool MayChangeClientEncoding(std::string_view text) {
  // An identifier written U&"..." can spell client_encoding in escapes, where the bare name would
  // not be found. A hit inside a comment or string only costs a walk of the tree.
  return HoldsFolded(text, "client_encoding", '_') || HoldsFolded(text, "u&", '&') ||
         (HoldsFolded(text, "names", 'm') && HoldsFolded(text, "set", 't'));
}

}  // namespace quelt::db::sql
