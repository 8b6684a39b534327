/*
 * Runs the functions that choose, fill and sweep quelt's global settings folder against real files
 * in a throwaway directory. Environment changes go through a guard that undoes them when the test
 * ends, so one test cannot steer the next. The checks compare the returned values first and then
 * the disk itself: modes, entry counts, contents, and paths that must not have appeared. The sweep
 * test plants backdated files, runs the sweeps and compares what is left with a table.
 */
#include "config/globaldir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "support/support.h"

namespace quelt::config {
namespace {

using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;

// Sets environment variables for one test and puts them back afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    // Only the first Set of a name records the old value. A loop that sets XDG_CONFIG_HOME once
    // per case would otherwise save its own earlier value and restore that.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // nullopt means the variable was not set at all, which differs from set but empty; the
      // destructor unsets it in that case. The text is copied because a later setenv may
      // invalidate the pointer getenv returned.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Gives -1 for a path that cannot be read, which equals no real mode. The mask 07777 keeps the
// setuid, setgid and sticky bits, so a match with 0700 also shows that none of them is set.
int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// A directory that cannot be opened also counts as 0, so a zero proves emptiness only together
// with another check that the directory exists, such as Mode.
size_t Entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    ::closedir(d);
  }
  return n;
}

TEST(ResolveGlobalDir, BesideAWritableExecutable) {
  TempDir t;
  EnvGuard env;
  // A usable fallback is on offer, so the result shows that the folder beside the executable is
  // preferred and not merely the last one left.
  env.Set("XDG_CONFIG_HOME", (t / "cfg").c_str());
  auto got = ResolveGlobalDir(t / "bin");
  EXPECT_EQ(got.dir, t / "bin/.quelt");
  EXPECT_FALSE(got.fellBack);
  EXPECT_EQ(Mode(got.dir), 0700);
  EXPECT_EQ(Entries(got.dir), 0u) << "the probe file is removed";
}

TEST(ResolveGlobalDir, FallsBack) {
  TempDir t;
  EnvGuard env;
  // A plain file where a directory is needed stops even root from making .quelt below it, which
  // directory modes would not.
  WriteText(t / "file", "x");
  struct Case {
    const char* name;
    std::string exeDir;
    const char* xdg;
    std::string home;
    std::string want;
  } cases[] = {
      {"a file is in the way", t / "file", "/abs/cfg", "", "/abs/cfg/quelt"},
      {"inside an app bundle", t / "Q.app/Contents/MacOS", "/abs/cfg", "", "/abs/cfg/quelt"},
      {"unknown executable directory", "", "/abs/cfg", "", "/abs/cfg/quelt"},
      {"relative XDG_CONFIG_HOME uses HOME", t / "file", "rel/cfg", t / "home",
       t / "home/.config/quelt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    // HOME is changed only by the case that names one. That case gives a relative XDG_CONFIG_HOME,
    // which is passed over in favour of .config/quelt under HOME.
    if (!c.home.empty()) env.Set("HOME", c.home.c_str());
    auto got = ResolveGlobalDir(c.exeDir);
    EXPECT_EQ(got.dir, c.want);
    EXPECT_TRUE(got.fellBack);
  }
  struct stat st;
  EXPECT_NE(::stat((t / "Q.app/Contents/MacOS/.quelt").c_str(), &st), 0) << "no bundle dir made";
  EXPECT_NE(::stat("/abs/cfg", &st), 0) << "the fallback is not created here";
}

TEST(AdoptLegacyGlobalSettings, CopiesOnceAndNeverOverwrites) {
  TempDir t;
  std::string oldPath = t / "bin/.quelt/settings.json";
  std::string newPath = t / "cfg/quelt/settings.json";
  WriteText(oldPath, "{\n  // mine\n  \"a\": 1\n}\n", 0600);

  AdoptLegacyGlobalSettings(oldPath, newPath);
  EXPECT_EQ(ReadText(newPath), "{\n  // mine\n  \"a\": 1\n}\n") << "content unchanged";
  // The source was written with 0600, so 0644 shows that the copy gets a mode of its own and does
  // not inherit the old one.
  EXPECT_EQ(Mode(newPath), 0644);
  EXPECT_EQ(Mode(t / "cfg/quelt"), 0700);
  EXPECT_EQ(Entries(t / "cfg/quelt"), 1u) << "no staging file left";

  // The old file now differs from the copy, so a second copy would show up as a 2 in the new file.
  WriteText(oldPath, "{\"a\": 2}");
  AdoptLegacyGlobalSettings(oldPath, newPath);
  EXPECT_EQ(ReadText(newPath), "{\n  // mine\n  \"a\": 1\n}\n") << "never copied again";
}

TEST(AdoptLegacyGlobalSettings, DoesNothing) {
  TempDir t;
  WriteText(t / "old.json", "{\"a\": 1}");
  WriteText(t / "existing.json", "{\"b\": 2}");
  AdoptLegacyGlobalSettings(t / "old.json", t / "existing.json");
  EXPECT_EQ(ReadText(t / "existing.json"), "{\"b\": 2}");
  // A missing source, an empty source and an empty target are all quiet no-ops. The first two name
  // a target under new, and the stat below shows that not even its parent directory was made.
  AdoptLegacyGlobalSettings(t / "missing.json", t / "new/settings.json");
  AdoptLegacyGlobalSettings("", t / "new/settings.json");
  AdoptLegacyGlobalSettings(t / "old.json", "");
  // Source and target are the same file; its content must survive.
  AdoptLegacyGlobalSettings(t / "old.json", t / "old.json");
  struct stat st;
  EXPECT_NE(::stat((t / "new").c_str(), &st), 0);
  EXPECT_EQ(ReadText(t / "old.json"), "{\"a\": 1}");
}

// The sweeps of crashed saves' temporaries take only the folders quelt
// replaces files in: the global folder's own files, sessions, logs and the
// snapshot tree; a user's script named like a temporary, anything deeper
// and anything behind a linked .quelt stay.
TEST(SweepTemps, OnlyTheFoldersQueltWritesInto) {
  TempDir t;
  std::string g = t / "global", ws = t / "ws", out = t / "elsewhere";
  // Creates a file with its parents and sets its access and modification times ten minutes back.
  // The ASSERT inside returns only from the lambda, so the test itself goes on after a failure.
  auto old = [](const std::string& p) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    WriteText(p, "x");
    struct timespec ts[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  const std::string tmp = ".tmp.0123456789ab";
  struct Case {
    std::string path;
    bool removed;
  } cases[] = {
      {g + "/vault.json" + tmp, true},
      {g + "/sessions/k.json" + tmp, true},
      {g + "/logs/k.jsonl" + tmp, true},
      {g + "/schema/key/_meta.json" + tmp, true},
      {g + "/schema/key/current/public/tables/t.sql" + tmp, true},
      {g + "/schema/key/current/public/tables/deeper/t.sql" + tmp, false},
      {g + "/scripts/k/mine.sql" + tmp, false},
      {g + "/mcp-sessions/1.json" + tmp, false},
      {ws + "/.quelt/settings.json" + tmp, true},
      {ws + "/.quelt/sub/x.json" + tmp, false},
      {out + "/settings.json" + tmp, false},
      {out + "/a/b/c.json" + tmp, false},
  };
  for (const auto& c : cases) old(c.path);
  // Five of the rows under the global folder are marked as removed; the sixth removed row belongs
  // to the workspace sweep below.
  EXPECT_EQ(SweepGlobalTemps(g), 5);
  EXPECT_EQ(SweepLocalTemps(ws + "/.quelt"), 1);
  // A workspace whose .quelt is a link to elsewhere is not swept at all.
  std::string ws2 = t / "ws2";
  std::filesystem::create_directories(ws2);
  std::filesystem::create_directory_symlink(out, ws2 + "/.quelt");
  EXPECT_EQ(SweepLocalTemps(ws2 + "/.quelt"), 0);
  // Nor a global folder that is a link.
  std::filesystem::create_directory_symlink(out, t / "linked-global");
  EXPECT_EQ(SweepGlobalTemps(t / "linked-global"), 0);
  // Checked after the sweeps through links as well, so the two rows under elsewhere also prove
  // that no link was followed.
  for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(c.path), c.removed) << c.path;
  EXPECT_EQ(SweepLocalTemps(t / "missing/.quelt"), 0);
  EXPECT_EQ(SweepGlobalTemps(""), 0);
}

}  // namespace
}  // namespace quelt::config
