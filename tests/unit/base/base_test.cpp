/*
 * Checks errors, quoting, times, files, child processes and the connection record by calling them
 * and comparing exact results, mostly over tables of input and expected output. The file tests
 * work in fresh temporary folders, and the process tests run a real sh, so one must be found on
 * the PATH. Some tests change state that the whole process shares: the time zone test ends with TZ
 * set to UTC, and the signal test puts back the mask and the default SIGINT action before it
 * asserts.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "config/connection.h"
#include "support/support.h"

namespace quelt {
namespace {

inline const base::Sentinel kNotFound{"thing not found"};

TEST(Error, WrapKeepsIdentityAndChainsMessages) {
  // Each Wrap puts its text in front with a colon and a space, so the outermost call comes first
  // in the message.
  base::Error e = base::Error::Wrap("load", base::Error::Wrap("open", base::Error::Of(kNotFound)));
  EXPECT_EQ(e.Message(), "load: open: thing not found");
  EXPECT_TRUE(e.Is(kNotFound));
  // Equal text is not enough: Is looks for the sentinel in the chain, so an error built from the
  // same words does not match.
  EXPECT_FALSE(base::Error("thing not found").Is(kNotFound));
}

TEST(Quote, EscapesLikeGo) {
  struct Case { std::string in, want; };
  // Valid UTF-8 such as é passes through, while a byte that is not part of any character is
  // written as four characters: backslash, x, f, f.
  for (const auto& c : std::vector<Case>{
           {"abc", "\"abc\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"tab\there\n", "\"tab\\there\\n\""},
           {std::string("\x01", 1), "\"\\x01\""},
           {"h\xc3\xa9", "\"h\xc3\xa9\""},
           {"bad\xff", "\"bad\\xff\""},
       })
    EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

TEST(Time, FormatsAndParsesRFC3339) {
  // A default Time is the first instant of year 1, not the Unix epoch.
  base::Time zero;
  EXPECT_EQ(base::FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  struct Case { std::string in, out; };
  // Trailing zeros of the fraction go (.120000000 becomes .12) and the offset is kept as read. The
  // last case is 1969 only on its own clock: 23:59:59.5 at -05:30 is 05:29:59.5 UTC on 1 January
  // 1970.
  for (const auto& c : std::vector<Case>{
           {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
           {"2024-02-29T23:59:59.120000000Z", "2024-02-29T23:59:59.12Z"},
           {"2023-06-01T10:00:00.000000001+02:00", "2023-06-01T10:00:00.000000001+02:00"},
           {"1969-12-31T23:59:59.5-05:30", "1969-12-31T23:59:59.5-05:30"},
       }) {
    auto t = base::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(base::FormatRFC3339(*t), c.out);
  }
  auto z = base::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->IsZero());
  // These fail in turn on month 13, a space for the T with no zone, a point without digits, and
  // empty text.
  for (std::string bad : {"2024-13-01T00:00:00Z", "2024-01-01 00:00:00", "2024-01-01T00:00:00.Z", ""})
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
}

TEST(Time, LocalOffsetIsUsedWhenNoneIsCarried) {
  setenv("TZ", "Asia/Kolkata", 1);
  // tzset makes the C library read TZ again after the change.
  tzset();
  // This Time carries no offset of its own, so the zone is looked up when it is formatted: the
  // same t prints as 05:30 here and as 00:00 once TZ is UTC.
  base::Time t = base::Time::FromUnixMilli(0);
  EXPECT_EQ(base::FormatRFC3339(t), "1970-01-01T05:30:00+05:30");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(base::FormatRFC3339(t), "1970-01-01T00:00:00Z");
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  testing::TempDir dir;
  std::string path = dir / "f.json";
  ASSERT_TRUE(base::WriteFileAtomic(path, "one", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(testing::ReadText(path), "two");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Concurrent writers never tear the file or collide on a temporary name.
  std::vector<std::thread> ts;
  // Eight threads make 400 writes to one path, each of 1000 copies of the thread's own letter, so
  // a mix of two writes would show as two letters.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k)
        ASSERT_TRUE(base::WriteFileAtomic(path, std::string(1000, char('a' + i)), 0600));
    });
  for (auto& t : ts) t.join();
  std::string got = testing::ReadText(path);
  ASSERT_EQ(got.size(), 1000u);
  // Which thread writes last is not fixed, so the first byte tells which letter the other 999 must
  // be.
  EXPECT_EQ(got, std::string(1000, got[0]));
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) { (void)e; ++entries; }
  // Only f.json may remain; a temporary left by any of the writes would raise the count.
  EXPECT_EQ(entries, 1);
}

// The sweep of temporaries that crashed saves left: only old files named as
// the atomic writer names them go; young ones, other names, folders named
// alike and anything behind a link stay.
TEST(Files, RemoveStaleTempsTakesOnlyOldTemporaries) {
  testing::TempDir dir, outside;
  std::string q = dir / ".quelt";
  std::filesystem::create_directories(q + "/schemas/one");
  // Writes a file and, if old is set, moves both its access and modification times back two
  // minutes. The assert inside leaves only this lambda, not the test.
  auto make = [](const std::string& p, bool old) {
    testing::WriteText(p, "x");
    if (!old) return;
    struct timespec t[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  // A real temporary name, from the writer itself.
  std::string real = base::AtomicTempName(q + "/vault.json");
  // A file should go only when it is old and its name ends in .tmp. plus exactly twelve lower-case
  // hex digits, with a file name in front.
  struct Case {
    std::string path;
    bool old;
    bool removed;
  } cases[] = {
      {real, true, true},
      {q + "/settings.json.tmp.0123456789ab", true, true},
      {q + "/schemas/one/meta.json.tmp.a1b2c3d4e5f6", true, true},
      {q + "/connections.json.tmp.0123456789ab", false, false},  // a live writer's
      {q + "/settings.json", true, false},
      {q + "/settings.json.tmp.0123456789AB", true, false},     // not our hex
      {q + "/settings.json.tmp.0123456789a", true, false},      // too short
      {q + "/settings.json.tmp.0123456789abc", true, false},    // too long
      {q + "/settings.json.tmp.", true, false},
      {q + "/.tmp.0123456789ab", true, false},                   // no file name before it
      {q + "/notes.tmp.0123456789ab.txt", true, false},
  };
  for (const auto& c : cases) make(c.path, c.old);
  // A folder named like a temporary, and a linked folder with an old
  // temporary behind it.
  std::filesystem::create_directories(q + "/dir.tmp.0123456789ab");
  // This file is old and has a fitting name, so only its place behind a link can save it from the
  // sweep.
  std::string behind = outside / "x.tmp.0123456789ab";
  make(behind, true);
  std::filesystem::create_directory_symlink(outside.path(), q + "/linked");
  std::filesystem::create_symlink(behind, q + "/l.tmp.0123456789ab");

  // The three are the writer's own name, the settings temporary and the one in schemas/one, which
  // shows that the sweep goes down into subfolders.
  EXPECT_EQ(base::RemoveStaleTemps(q), 3);
  for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(c.path), c.removed) << c.path;
  EXPECT_TRUE(std::filesystem::is_directory(q + "/dir.tmp.0123456789ab"));
  EXPECT_TRUE(std::filesystem::exists(behind));
  EXPECT_TRUE(std::filesystem::is_symlink(q + "/l.tmp.0123456789ab"));
  // A second sweep finds nothing more, and a missing folder or an empty path counts as zero.
  EXPECT_EQ(base::RemoveStaleTemps(q), 0);
  EXPECT_EQ(base::RemoveStaleTemps(dir / "missing"), 0);
  EXPECT_EQ(base::RemoveStaleTemps(""), 0);
}

TEST(Files, CleanPath) {
  struct Case { std::string in, want; };
  // A ".." at the root is dropped, but one that leads a relative path stays, since there is
  // nothing before it to cancel.
  for (const auto& c : std::vector<Case>{{"/a/b/../c/", "/a/c"}, {"/../x", "/x"},
                                          {"a/./b", "a/b"}, {"", "."}, {"../a", "../a"}})
    EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;
}

TEST(Process, RunCollectsOutputAndMergesEnvironment) {
  base::SpawnOptions o;
  o.program = "sh";
  // cat ends only at end of input, so Run has to close the child's stdin after "hello" or this
  // would hang.
  o.args = {"-c", "cat; echo \"$QUELT_X\" >&2; exit 3"};
  // When a name is given twice, the later value wins.
  o.env = {"QUELT_X=one", "QUELT_X=two"};
  auto r = base::Run(o, "hello");
  ASSERT_TRUE(r) << r.error().Message();
  // A child that exits with 3 is still a successful Run; the code is reported in status.
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "two\n");
}

TEST(Process, ChildGetsEmptyMaskAndDefaultDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked signal and an ignored one both survive fork and exec, so without a reset in the
  // spawn the child would show them.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  signal(SIGINT, SIG_IGN);
  base::SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status"};
  auto r = base::Run(o);
  // Restored before the asserts, because a failing ASSERT returns at once and would leave the
  // changed state to later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGINT, SIG_DFL);
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
  // Only the standard signals matter; glibc keeps its own real-time ones.
  auto pos = r->out.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  // The label with its tab is 8 characters long, and the 64-bit mask follows as 16 hex digits.
  unsigned long long ign = std::stoull(r->out.substr(pos + 8, 16), nullptr, 16);
  // Signal n is bit n-1, so an ignored SIGINT (2) would show as 0x2; the mask keeps signals 1 to
  // 31.
  EXPECT_EQ(ign & ((1ull << 31) - 1), 0u) << r->out;
}

TEST(Process, MissingProgramIsAnError) {
  base::SpawnOptions o;
  o.program = "quelt-no-such-program";
  EXPECT_FALSE(base::Spawn(o));
  EXPECT_EQ(base::LookPath("quelt-no-such-program"), "");
  EXPECT_NE(base::LookPath("sh"), "");
}

TEST(Connection, ParamsHashIgnoresSshFieldsWhenSshIsOff) {
  config::Connection c;
  c.Host = "localhost";
  c.Port = 5432;
  c.Database = "app";
  c.User = "alice";
  // sha256("localhost|5432|app|alice|prefer|false||0|")
  std::string h = config::ParamsHash(c);
  EXPECT_EQ(h.size(), 64u);
  config::Connection d = c;
  // The password and the name change nothing either, as neither is part of the hashed text.
  d.SSHHost = "bastion";
  d.SSHPort = 22;
  d.Password = "x";
  d.Name = "other";
  EXPECT_EQ(config::ParamsHash(d), h);
  d.SSHEnabled = true;
  EXPECT_NE(config::ParamsHash(d), h);
  config::Connection e = c;
  // An empty SSL mode hashes as "prefer", so writing out the default keeps the hash.
  e.SSLMode = "prefer";
  EXPECT_EQ(config::ParamsHash(e), h);
  // The identity is the first 16 of the hash's 64 hex digits, so a change to the hashed text
  // changes it too.
  EXPECT_EQ(config::Identity(c), h.substr(0, 16));
}

TEST(Connection, JsonRoundTripLeavesOutEmptyFields) {
  config::Connection c;
  c.ID = "abc";
  c.Host = "h";
  c.Port = 5432;
  c.SSHEnabled = true;
  c.SSHPort = 22;
  auto o = config::ConnectionToJSON(c);
  // Comparing text also fixes the key order. The name, database and user are written even when
  // empty; the password, SSL mode and SSH host are left out.
  EXPECT_EQ(boost::json::serialize(o),
            R"({"id":"abc","name":"","host":"h","port":5432,"database":"","user":"","sshEnabled":true,"sshPort":22})");
  auto back = config::ConnectionFromJSON(o);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // A port of the wrong JSON type is an error, not a zero.
  EXPECT_FALSE(config::ConnectionFromJSON(boost::json::parse(R"({"port":"x"})")));
}

}  // namespace
}  // namespace quelt
