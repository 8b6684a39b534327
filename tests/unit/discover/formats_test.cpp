// The YAML, TOML and INI subset readers as tables of input and tree.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/formats.h"
#include "helpers.h"

namespace quelt::discover {
namespace {

using testing::Dump;

std::string YAML(const std::string& in) {
  auto r = ParseYAMLMini(in);
  if (!r) return "error: " + r.error().Message();
  return Dump(**r);
}

TEST(YAMLMini, Trees) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", "{}"},
      {"# only a comment\n\n   \n", "{}"},
      {"---\n", "{}"},
      {"---\na: 1\n---\nb: 2\n", "{a: \"1\"}"},
      {"a: 1\n...\nb: 2\n", "{a: \"1\"}"},
      {"a: 1\n---\nb: 2\n", "{a: \"1\"}"},
      {"a: 1\r\nb: 2\r\n", "{a: \"1\", b: \"2\"}"},
      // Scalars are all text.
      {"port: 5432\nenabled: true\n", "{enabled: \"true\", port: \"5432\"}"},
      {"password: null\nother: ~\n", "{other: \"\", password: \"\"}"},
      {"password: null # none\n", "{password: \"null\"}"},
      {"url: postgres://h/db # main\n", "{url: \"postgres://h/db\"}"},
      {"v: \"a # b\"\n", "{v: \"a # b\"}"},
      {"name: 'it''s'\n", "{name: \"it's\"}"},
      {"v: \"x\\ty\\q\"\n", "{v: \"x\ty\\q\"}"},
      {"v: \"open\n", "{v: \"\"open\"}"},
      {"url: postgres://h:5432/db\n", "{url: \"postgres://h:5432/db\"}"},
      {"a:\tb\n", "{a: \"b\"}"},
      {"tag: !!str 5\n", "{tag: \"!!str 5\"}"},
      {"\"quoted: key\": v\n", "{quoted: key: \"v\"}"},
      // Nested mappings and sequences.
      {"a:\n  b:\n    c: d\n", "{a: {b: {c: \"d\"}}}"},
      {"a:\n- x\n- y\n", "{a: [\"x\", \"y\"]}"},
      {"a:\n  - x\n  -\n    k: v\n", "{a: [\"x\", {k: \"v\"}]}"},
      {"services:\n  - name: a\n    port: 1\n", "{services: [{name: \"a\", port: \"1\"}]}"},
      {"empty:\nnext: 1\n", "{empty: \"\", next: \"1\"}"},
      // Flow collections, one level.
      {"list: [a, 'b, c', d]\n", "{list: [\"a\", \"b, c\", \"d\"]}"},
      // Nested flow collections are not parsed; the content runs to the last ']'.
      {"list: [a, [b, c]]\n", "{list: [\"a\", \"[b\", \"c]\"]}"},
      {"ports: [\"5433:5432\", \"a]b\"] # c\n", "{ports: [\"5433:5432\", \"a]b\"]}"},
      {"m: {ssl: true, mode: \"x\"}\n", "{m: {mode: \"x\", ssl: \"true\"}}"},
      {"seq:\n- [a, b]\n- &x y\n", "{seq: [\"[a, b]\", \"&x y\"]}"},
      // Block scalars are skipped, in mappings and (compose command lists)
      // in sequences.
      {"script: |\n  echo 1\n  echo 2\nafter: x\n", "{after: \"x\", script: \"\"}"},
      {"command:\n  - |\n    psql -c 'select 1'\n    echo done\n  - >-\n    folded\n  - plain\nx: 1\n",
       "{command: [\"\", \"\", \"plain\"], x: \"1\"}"},
      // Anchors, aliases and merges.
      {"default: &default\n  adapter: postgresql\n  host: db\ndevelopment:\n  <<: *default\n  database: dev\n",
       "{default: {adapter: \"postgresql\", host: \"db\"}, development: {adapter: \"postgresql\", "
       "database: \"dev\", host: \"db\"}}"},
      {"d: &d\n  adapter: a\ne:\n  adapter: mine\n  <<: *d\nf:\n  <<: *d\n  adapter: later\n",
       "{d: {adapter: \"a\"}, e: {adapter: \"mine\"}, f: {adapter: \"later\"}}"},
      {"a: *later\nb: &later x\n", "{a: \"\", b: \"x\"}"},
      {"a: &x v\nb: *x\n", "{a: \"v\", b: \"v\"}"},
      {"m1: &m1\n  a: 1\nm2: &m2\n  a: 2\n  b: 2\nc:\n  <<:\n    - *m1\n    - *m2\n",
       "{c: {a: \"1\", b: \"2\"}, m1: {a: \"1\"}, m2: {a: \"2\", b: \"2\"}}"},
      // A flow list is text only: its aliases are not resolved.
      {"m: &m\n  a: 1\nc:\n  <<: [*m]\n", "{c: {}, m: {a: \"1\"}}"},
      {"items:\n- *nothing\n", "{items: [\"\"]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(YAML(c.in), c.want) << "input:\n" << c.in;
}

TEST(YAMLMini, Errors) {
  struct Case {
    std::string in, want;
  };
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += std::string(static_cast<size_t>(2 * i), ' ') + "k:\n";
  const std::vector<Case> cases = {
      {"a: 1\n  \t\n", "yaml: tab indentation"},
      {"\tkey: v\n", "yaml: tab indentation"},
      {"key:value\n", "yaml: expected a mapping entry"},
      {"a: 1\n  b: 2\n", "yaml: unexpected indentation"},
      {"a: 1\n- b\n", "yaml: trailing content"},
      {"  a: 1\nb: 2\n", "yaml: trailing content"},
      {"- a\n", "yaml: document is not a mapping"},
      {"services:\n  -   name: a\n      port: 1\n", "yaml: unexpected indentation"},
      {deep, "yaml: nesting too deep"},
  };
  for (const auto& c : cases) EXPECT_EQ(YAML(c.in), "error: " + c.want) << "input:\n" << c.in;
}

TEST(YAMLMini, NodeLimit) {
  std::string ok, over;
  for (int i = 0; i < 20000; ++i) ok += "k" + std::to_string(i) + ": v\n";
  over = ok + "last: v\n";
  auto r = ParseYAMLMini(ok);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->map.size(), 20000u);
  EXPECT_EQ(YAML(over), "error: yaml: too many nodes");
}

// Aliases and merges of a small file must not stand for millions of nodes:
// the read fails fast instead of handing a huge shared tree to the readers.
TEST(YAMLMini, AliasAndMergeBombsFailFast) {
  // Nested aliases: each level is ten aliases of the level before.
  std::string laughs = "l0: &l0 [a, a, a, a, a, a, a, a, a, a]\n";
  for (int lvl = 1; lvl < 9; ++lvl) {
    laughs += "l" + std::to_string(lvl) + ": &l" + std::to_string(lvl) + "\n";
    for (int k = 0; k < 10; ++k) laughs += "  - *l" + std::to_string(lvl - 1) + "\n";
  }
  // One anchor of 5,000 keys merged into 3,000 mappings (about 15,000 lines).
  std::string merges = "big: &big\n";
  for (int k = 0; k < 5000; ++k) merges += "  k" + std::to_string(k) + ": v\n";
  for (int m = 0; m < 3000; ++m) merges += "m" + std::to_string(m) + ":\n  <<: *big\n";
  // Services that all alias one large environment.
  std::string services = "x-env: &env\n";
  for (int k = 0; k < 2000; ++k) services += "  V" + std::to_string(k) + ": postgres://h/db\n";
  services += "services:\n";
  for (int s = 0; s < 2000; ++s) services += "  s" + std::to_string(s) + ":\n    environment: *env\n";

  for (const std::string* doc : {&laughs, &merges, &services})
    EXPECT_EQ(YAML(*doc), "error: yaml: too many nodes");

  // Ordinary sharing stays readable.
  std::string normal = "default: &default\n  adapter: postgresql\n  pool: 5\n";
  for (const char* env : {"development", "test", "production", "staging"})
    normal += std::string(env) + ":\n  <<: *default\n  database: " + env + "\n";
  EXPECT_TRUE(ParseYAMLMini(normal));
}

TEST(YAMLMini, ColonAndScalarHelpers) {
  using yaml_detail::FindColon;
  using yaml_detail::UnquoteScalar;
  EXPECT_EQ(FindColon("url: postgres://h/db"), 3u);
  EXPECT_EQ(FindColon("key:value"), std::string_view::npos);
  EXPECT_EQ(FindColon("key:"), 3u);
  EXPECT_EQ(FindColon("a # b: c"), std::string_view::npos);
  EXPECT_EQ(FindColon("\"a: b\": c"), 6u);
  EXPECT_EQ(FindColon("'it''s: x': y"), 10u);
  EXPECT_EQ(FindColon("\"open: x"), std::string_view::npos);
  EXPECT_EQ(UnquoteScalar("  plain  "), "plain");
  EXPECT_EQ(UnquoteScalar("\"a\" trailing"), "a");
  EXPECT_EQ(UnquoteScalar("#x"), "#x");
  EXPECT_EQ((yaml_detail::SplitFlow("a,,\"b,c\",'d'")), (std::vector<std::string>{"a", "", "\"b,c\"", "'d'"}));
}

std::string Sect(const Sections& s) {
  std::string out;
  for (const auto& [name, keys] : s) {
    out += "[" + name + "]";
    for (const auto& [k, v] : keys) out += " " + k + "=" + v + ";";
    out += " ";
  }
  return out;
}

TEST(TOMLMini, Sections) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"a = 1\n[s]\nb = \"x\"\n", "[] a=1; [s] b=x; "},
      {"[[bin]]\nname = \"x\"\n[env]\nA = \"1\"\n", "[env] A=1; "},
      {"url = \"postgres://h/db\" # main\n", "[] url=postgres://h/db; "},
      {"port = 5432 # p\n", "[] port=5432; "},
      {"s = \"\"\"\nk = v\n\"\"\"\n", "[] k=v; "},
      {"DATABASE_URL = { value = \"x\" }\narr = [1, 2]\n", ""},
      {"['quoted.section']\nk = 'lit\\n'\n", "[quoted.section] k=lit\\n; "},
      {"a.b = \"x\"\n\"q\" = \"e\\\"sc\\\\\"\n", "[] a.b=x; q=e\"sc\\; "},
      {"bad = \"open\nbare =\n = 1\n# c\n", ""},
      {"[open\nk = v\n[ok]\nk = v\n", "[ok] k=v; "},
      {"k = 1\nk = 2\n", "[] k=2; "},
  };
  for (const auto& c : cases) EXPECT_EQ(Sect(ParseTOMLMini(c.in)), c.want) << "input:\n" << c.in;
}

TEST(INI, Sections) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"[alembic]\nsqlalchemy.url = postgresql://h/db\n", "[alembic] sqlalchemy.url=postgresql://h/db; "},
      {"key: value\n", "[] key=value; "},
      {";comment\n#comment\n[s]\n", "[s] "},
      {"[a]\nk = v\n  continued\n", "[a] k=v; "},
      {"[a]\nurl = %(here)s/x\n", "[a] url=%(here)s/x; "},
      {"[]\nk=\"q\"\n[broken\nj=1\n", "[] j=1; k=\"q\"; "},
      {"=v\nnosep\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Sect(ParseINI(c.in)), c.want) << "input:\n" << c.in;
}

}  // namespace
}  // namespace quelt::discover
