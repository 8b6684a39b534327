// Discovery's own readers for the parts of YAML, TOML and INI that project
// files use for database settings. They are deliberately small and bounded:
// the input is untrusted (any repository the user opens).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelt::discover {

// A YAML value: text, a mapping or a list. Every scalar is text. Values are
// immutable once built and shared, so an alias costs no copy.
struct YNode;
using YPtr = std::shared_ptr<const YNode>;

struct YNode {
  enum class Kind { Text, Map, List };
  Kind kind = Kind::Text;
  std::string text;
  std::map<std::string, YPtr> map;  // byte order of the keys
  std::vector<YPtr> list;
  // The number of nodes this value stands for when every alias in it is
  // expanded; aliases are charged by it, so sharing cannot amplify a file.
  size_t expanded = 1;

  bool IsText() const { return kind == Kind::Text; }
  bool IsMap() const { return kind == Kind::Map; }
  bool IsList() const { return kind == Kind::List; }
  // The value under key of a mapping, or null.
  const YNode* Get(std::string_view key) const;
  // The text under key of a mapping; empty when absent or not text.
  std::string TextAt(std::string_view key) const;
};

// Limits of one YAML read.
inline constexpr size_t kYAMLMaxNodes = 20000;       // mapping entries + sequence items read
inline constexpr size_t kYAMLMaxExpanded = 200000;   // nodes with aliases and merges expanded
inline constexpr int kYAMLMaxLevel = 24;

// Reads the first document of a YAML text into a mapping. Fails with one of
// the fixed "yaml: ..." messages; an empty or comment-only text gives an
// empty mapping.
base::Result<YPtr> ParseYAMLMini(std::string_view bytes);

// Section name ("" before the first header) to key to text.
using Sections = std::map<std::string, std::map<std::string, std::string>>;

// A TOML subset: tables, plain key = value pairs with string or bare values.
// Lines it cannot use are skipped; never fails.
Sections ParseTOMLMini(std::string_view bytes);

// INI: [section] headers and key = value / key: value lines. Never fails.
Sections ParseINI(std::string_view bytes);

// Internal pieces of the YAML reader, exposed for tests.
namespace yaml_detail {
// Position of the mapping colon of a line's text, or npos.
size_t FindColon(std::string_view text);
std::string UnquoteScalar(std::string_view text);
std::vector<std::string> SplitFlow(std::string_view text);
}  // namespace yaml_detail

}  // namespace quelt::discover
