/*
 * Checks Trim, which strips ASCII white space from both ends only, and DirOf, which gives the
 * folder part of a path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace quelt {
namespace {

TEST(Strings, Trim) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {" \t\r\n\v\f", ""},
           {"  a b  ", "a b"},
           {"\nquelt-{dir}\t", "quelt-{dir}"},
           {"x", "x"},
           {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // only ASCII white space goes
       })
    EXPECT_EQ(base::Trim(c.in), c.want) << c.in;
}

TEST(Strings, DirOf) {
  struct Case { std::string in, want; };
  // The cut is at the last slash without cleaning first, so "/a/b/" gives "/a/b" and not "/a".
  for (const auto& c : std::vector<Case>{
           {"file", "."},
           {"/file", "/"},
           {"/a/b/c.json", "/a/b"},
           {"a/b", "a"},
           {"/a/b/", "/a/b"},
       })
    EXPECT_EQ(base::DirOf(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quelt
