// Mutation fuzzing of every reader of connection texts that discovery and
// the command-line flags reach: URIs, SQLAlchemy, JDBC, PDO and Npgsql
// strings, key=value conninfo, ports and host values, the -d flag and the
// PG* variables, the password file and a workspace's .env. Each reader gets
// every shape of tests/fixtures/discover/url_shapes.txt and a fixed number of
// mutants made from them with a fixed seed, so that a run repeats exactly;
// the test build's sanitizers turn any fault into a failure. QUELT_FUZZ_RUNS
// (mutants per reader) and QUELT_FUZZ_SEED make a longer or another run.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/connstr.h"
#include "helpers.h"
#include "pgconninfo/pgconninfo.h"

namespace quelt::discover {
namespace {

using testing::Workspace;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<std::string> Shapes() {
  std::ifstream in(std::string(QUELT_SOURCE_DIR) + "/tests/fixtures/discover/url_shapes.txt");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Small random edits that keep a text close to a real connection string:
// the bytes that mean something in one, escapes, pieces of other shapes.
class Mutator {
 public:
  Mutator(const std::vector<std::string>& shapes, uint64_t seed) : shapes_(shapes), rng_(seed) {}

  std::string Next() {
    std::string s = Pick();
    for (size_t steps = 1 + Below(4); steps > 0; --steps) Edit(s);
    if (s.size() > kMaxLen) s.resize(kMaxLen);
    return s;
  }

 private:
  static constexpr size_t kMaxLen = 2048;
  static constexpr std::string_view kPieces[] = {
      ":", "/", "//", "?", "#", "@", "[", "]", "%", "%2", "%25", "%00", "%zz", "&", "=", "+", ",",
      ";", "'", "\\", " ", "\t", "\n", "\r", std::string_view("\0", 1), "::", "[::1]", ":5432",
      "?#", "&&", "==", "\xff", "\xc3\x28", "postgres://", "jdbc:postgresql://", "pgsql:",
      "host=", "port=", "password=", "user=", "sslmode=", "dbname="};

  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  const std::string& Pick() { return shapes_[Below(shapes_.size())]; }

  void Edit(std::string& s) {
    const size_t at = Below(s.size() + 1);
    switch (Below(7)) {
      case 0:  // insert a meaningful piece
        s.insert(at, kPieces[Below(std::size(kPieces))]);
        break;
      case 1:  // erase a run
        s.erase(at, 1 + Below(8));
        break;
      case 2:  // repeat a run
        s.insert(at, s.substr(at, 1 + Below(16)));
        break;
      case 3:  // one random byte
        if (at < s.size()) s[at] = static_cast<char>(Below(256));
        else s.push_back(static_cast<char>(Below(256)));
        break;
      case 4: {  // the head of this shape, the tail of another
        const std::string& other = Pick();
        s = s.substr(0, at) + other.substr(Below(other.size() + 1));
        break;
      }
      case 5:  // cut short
        s.resize(at);
        break;
      default:  // swap two bytes
        if (!s.empty()) std::swap(s[at % s.size()], s[Below(s.size())]);
        break;
    }
  }

  const std::vector<std::string>& shapes_;
  std::mt19937_64 rng_;
};

struct Reader {
  const char* name;
  std::function<void(const std::string&)> read;
  uint64_t every = 1;  // readers that write files take every n-th input
};

// What a reader gives is not judged here (the other tests do that): it
// must only come back, with no fault the sanitizers see.
std::vector<Reader> Readers(const Workspace& ws) {
  auto none = [](const std::string&) { return std::string(); };
  return {
      {"pgconninfo::Parse", [](const std::string& t) { (void)pgconninfo::Parse(t); }},
      {"the -d flag",
       [=](const std::string& t) { (void)pgconninfo::FromCLIAndEnv("", "", "", t, none); }},
      {"the -h -p -U flags",
       [=](const std::string& t) { (void)pgconninfo::FromCLIAndEnv(t, t, t, "", none); }},
      {"the PG* variables",
       [](const std::string& t) {
         (void)pgconninfo::FromCLIAndEnv("", "", "", "", [&](const std::string&) { return t; });
       }},
      {"ParseAnyURL", [](const std::string& t) { (void)ParseAnyURL(t); }},
      {"ParseJDBC", [](const std::string& t) { (void)ParseJDBC(t); }},
      {"ParsePDO", [](const std::string& t) { (void)ParsePDO(t); }},
      {"ParseNpgsql", [](const std::string& t) { (void)ParseNpgsql(t); }},
      {"ParsePort", [](const std::string& t) { (void)ParsePort(t); }},
      {"SplitHostValue", [](const std::string& t) { (void)SplitHostValue(t); }},
      {"ConnFromURLAndKeys",
       [](const std::string& t) {
         (void)ConnFromURLAndKeys(t, URLKeys{t, t, t, t, t, t});
         (void)ConnFromURLAndKeys(t, URLKeys{});
       }},
      {"ParseEnvFile", [](const std::string& t) { (void)ParseEnvFile("DATABASE_URL=" + t + "\n", {}); }},
      {"a workspace's .env",
       [&ws](const std::string& t) {
         (void)ws.ReadText(".env", SourceKind::Env, "DATABASE_URL=" + t + "\nPGHOST=" + t + "\n");
       },
       16},
      {"the password file",
       [&ws](const std::string& t) {
         quelt::testing::WriteText(ws.path("pgpass"), "h:5432:db:u:" + t + "\n" + t + "\n", 0600);
         (void)pgconninfo::LookupPgpass(ws.path("pgpass"), "h", 5432, "db", "u");
       },
       16},
  };
}

TEST(URLFuzz, EveryReaderTakesEveryShapeAndItsMutants) {
  const auto shapes = Shapes();
  ASSERT_GT(shapes.size(), 40u) << "the corpus of URL shapes is missing";
  ASSERT_NE(std::find(shapes.begin(), shapes.end(), "postgres://h/db?#"), shapes.end());
  const uint64_t runs = EnvNumber("QUELT_FUZZ_RUNS", 4000);
  const uint64_t seed = EnvNumber("QUELT_FUZZ_SEED", 39);
  Workspace ws;
  for (const auto& r : Readers(ws)) {
    SCOPED_TRACE(r.name);
    for (const auto& s : shapes) r.read(s);
    Mutator m(shapes, seed);
    for (uint64_t i = 0; i < runs; ++i) {
      std::string input = m.Next();
      if (i % r.every == 0) r.read(input);
    }
  }
}

// The line that once faulted, through the whole scan of a workspace: it is
// read as the URI it is.
TEST(URLFuzz, AnEmptyQueryBeforeAFragmentIsAnOrdinaryURI) {
  Workspace ws;
  ws.Write(".env", "DATABASE_URL=postgres://h/db?#\n");
  auto got = Scan(ws.root(), {}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Conn.Host, "h");
  EXPECT_EQ(got[0].Conn.Database, "db");
}

}  // namespace
}  // namespace quelt::discover
