/*
 * Checks a settings object with two scopes against real files: Set rewrites one scope's
 * settings.json, Load reads both, and the typed getters pick an effective value. A local value of
 * the right kind wins over the global one, except for keys such as terminal.shell and
 * results.spoolDir, which are taken from the global file alone. File contents are compared as
 * exact text, so sorted keys, two-space indent and the final newline are part of the contract.
 * Further tests cover broken files, edits made outside the object, two writers on one path, and
 * links planted in the workspace.
 */
#include "config/appsettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/support.h"

namespace quelt::config {
namespace {

namespace json = boost::json;
using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;

// Declaration order matters, since the paths need t and the settings object needs both paths.
// Neither folder exists at first, so a test that calls Set also relies on it to create them.
struct Fixture {
  TempDir t;
  std::string global = t / "global";
  std::string local = t / "ws/.quelt";
  std::shared_ptr<AppSettings> s = NewAppSettings(global, local);
};

TEST(AppSettings, RoundTripBothScopes) {
  Fixture f;
  EXPECT_EQ(f.s->GlobalPath(), f.global + "/settings.json");
  EXPECT_EQ(f.s->LocalPath(), f.local + "/settings.json");
  auto empty = f.s->Load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->global.empty() && empty->local.empty()) << "missing files read as empty";

  ASSERT_TRUE(f.s->Set("global", "terminal.enabled", json::value("on")));
  ASSERT_TRUE(f.s->Set("global", "editor.fontSize", json::value(14)));
  ASSERT_TRUE(f.s->Set("global", "a.ratio", json::value(0.5)));
  ASSERT_TRUE(f.s->Set("local", "discover.dirs", json::parse(R"(["apps","svc"])")));
  ASSERT_TRUE(f.s->Set("local", "nested", json::parse(R"({"z":1,"a":[true,null]})")));

  // The keys were set in the order terminal, editor, a, and come out sorted by name.
  EXPECT_EQ(
      ReadText(f.s->GlobalPath()),
      "{\n  \"a.ratio\": 0.5,\n  \"editor.fontSize\": 14,\n  \"terminal.enabled\": \"on\"\n}\n");
  // Sorting reaches nested objects too: "z" was given before "a" and is written after it. Arrays
  // keep their order.
  EXPECT_EQ(ReadText(f.s->LocalPath()),
            "{\n  \"discover.dirs\": [\n    \"apps\",\n    \"svc\"\n  ],\n  \"nested\": {\n"
            "    \"a\": [\n      true,\n      null\n    ],\n    \"z\": 1\n  }\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(f.s->LocalPath().c_str(), &st), 0);
  // Settings are ordinary readable files, 0644 in a folder of 0755, unlike the sign-in cache,
  // which only its owner may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(f.local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto got = f.s->Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->global.at("editor.fontSize"), json::value(14));
  // This is stricter than the equality above, because Boost.JSON also treats a signed and an
  // unsigned 14 as equal.
  EXPECT_TRUE(got->global.at("editor.fontSize").is_int64()) << "integers stay integers";
  EXPECT_EQ(got->local.at("discover.dirs"), json::parse(R"(["apps","svc"])"));
}

TEST(AppSettings, RewriteDropsCommentsSortsAndKeepsNumbers) {
  Fixture f;
  // The reader takes comments and a trailing comma, which the rewrite does not keep. The value of
  // "big" does not fit in 32 bits and must come back digit for digit, not in exponent form.
  WriteText(f.s->GlobalPath(),
            "{\n  // template\n  \"z.last\": 7,\n  \"a.first\": 1.5, /* x */\n  \"big\": "
            "12345678901234,\n}\n");
  ASSERT_TRUE(f.s->Set("global", "m.mid", json::value(true)));
  EXPECT_EQ(ReadText(f.s->GlobalPath()),
            "{\n  \"a.first\": 1.5,\n  \"big\": 12345678901234,\n  \"m.mid\": true,\n  \"z.last\": "
            "7\n}\n");
}

TEST(AppSettings, NullRemovesAndAbsentKeyStillRewrites) {
  Fixture f;
  ASSERT_TRUE(f.s->Set("global", "a", json::value(1)));
  ASSERT_TRUE(f.s->Set("global", "b", json::value(2)));
  // A null value means removal, so a null can never be stored as the value of a top-level key
  // through Set; nested nulls are kept.
  ASSERT_TRUE(f.s->Set("global", "a", nullptr));
  EXPECT_EQ(ReadText(f.s->GlobalPath()), "{\n  \"b\": 2\n}\n");
  // The comment and the one-line layout serve as a marker: they vanish only if Set writes the file
  // even when the key to remove was not there.
  WriteText(f.s->GlobalPath(), "{\"b\": 2} // c\n");
  ASSERT_TRUE(f.s->Set("global", "never-there", nullptr));
  EXPECT_EQ(ReadText(f.s->GlobalPath()), "{\n  \"b\": 2\n}\n");
}

// All of these count as an empty object, for reading and as the base for a write. A literal null
// is accepted here, while an array is refused in the Errors test.
TEST(AppSettings, EmptyBlankAndNullFiles) {
  for (std::string text : {"", "  \n", "// only a comment\n", "null", "/* c */ null\n"}) {
    // Every text gets a fixture of its own, because the Set below leaves a valid file behind.
    Fixture f;
    WriteText(f.s->GlobalPath(), text);
    auto got = f.s->Load();
    ASSERT_TRUE(got) << text << ": " << got.error().Message();
    EXPECT_TRUE(got->global.empty());
    ASSERT_TRUE(f.s->Set("global", "k", json::value("v"))) << text;
    EXPECT_EQ(ReadText(f.s->GlobalPath()), "{\n  \"k\": \"v\"\n}\n");
  }
}

TEST(AppSettings, Errors) {
  Fixture f;
  // An empty directory stands for a scope that does not exist. Set must refuse such a scope with a
  // clear message, while Load just gives an empty object for the local one.
  auto noLocal = NewAppSettings(f.global, "");
  auto noGlobal = NewAppSettings("", f.local);
  struct Case {
    std::shared_ptr<AppSettings> s;
    std::string scope, want;
  } cases[] = {
      {noLocal, "local", "no workspace directory; the local scope is unavailable"},
      {noGlobal, "global", "the global settings location is unknown"},
      {f.s, "workspace", "unknown settings scope \"workspace\""},
  };
  for (const auto& c : cases) {
    auto st = c.s->Set(c.scope, "k", json::value(1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  auto l = noLocal->Load();
  ASSERT_TRUE(l) << "no workspace: the local object is just empty";
  EXPECT_TRUE(l->local.empty());

  // The colon is missing after "b", on the third line of the text. The error has to begin with the
  // file's path and name that line, so the user can find the spot.
  WriteText(f.s->LocalPath(), "{\n  \"a\": 1,\n  \"b\" 2\n}\n");
  auto bad = f.s->Load();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(f.s->LocalPath() + ": ")) << bad.error().Message();
  EXPECT_NE(bad.error().Message().find("line 3"), std::string::npos) << bad.error().Message();
  // Set merges into what the file holds, so it must parse the file first. If it went on after a
  // failed parse, the user's other settings would be overwritten.
  auto st = f.s->Set("local", "c", json::value(3));
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadText(f.s->LocalPath()), "{\n  \"a\": 1,\n  \"b\" 2\n}\n")
      << "a broken file is left alone";

  // This is valid JSON but not an object, so there are no keys to read or to merge into, and both
  // calls fail.
  WriteText(f.s->GlobalPath(), "[1, 2]");
  EXPECT_FALSE(f.s->Load());
  EXPECT_FALSE(f.s->Set("global", "k", json::value(1)));
}

TEST(AppSettings, SetLocalDirMovesTheLocalScope) {
  Fixture f;
  ASSERT_TRUE(f.s->Set("local", "k", json::value("first")));
  f.s->SetLocalDir(f.t / "other/.quelt");
  EXPECT_EQ(f.s->LocalPath(), f.t / "other/.quelt/settings.json");
  // Only the location changes: the value "first" stays in the old folder and is not carried over.
  EXPECT_TRUE(f.s->Load()->local.empty());
  f.s->SetLocalDir("");
  // An empty directory must give an empty path, not "/settings.json" at the root of the file
  // system.
  EXPECT_EQ(f.s->LocalPath(), "");
  EXPECT_FALSE(f.s->Set("local", "k", json::value(1)));
}

// Both files hold the same keys with conflicting values, so each getter's answer shows which scope
// it came from. The getters first look for a value of the asked kind and use the caller's default
// only when neither scope has one.
TEST(AppSettings, EffectiveValues) {
  Fixture f;
  WriteText(f.s->GlobalPath(), R"({
    "terminal.enabled": "on", "results.pageSize": 100, "a.flag": true,
    "terminal.shell": "/bin/bash", "results.spoolDir": "/var/tmp/q", "only.global": "g"
  })");
  WriteText(f.s->LocalPath(), R"({
    "terminal.enabled": "off", "results.pageSize": "many", "a.flag": false,
    "terminal.shell": "./evil.sh", "results.spoolDir": "/home/me/leak", "only.local": 3
  })");
  EXPECT_EQ(f.s->GetString("terminal.enabled"), "off") << "local wins with the right kind";
  EXPECT_EQ(f.s->GetNumber("results.pageSize", 1), 100) << "wrong kind locally falls back";
  // A local false has to beat both the global true and the default true, so the choice depends on
  // the value being present, not on its being true.
  EXPECT_FALSE(f.s->GetBool("a.flag", true));
  EXPECT_EQ(f.s->GetString("only.global"), "g");
  EXPECT_EQ(f.s->GetNumber("only.local", 0), 3);
  EXPECT_EQ(f.s->GetString("missing", "dflt"), "dflt");
  EXPECT_EQ(f.s->GetString("only.local", "dflt"), "dflt") << "a number is not a string";

  // A cloned repository does not pick the terminal program or the spool.
  EXPECT_EQ(f.s->GetString("terminal.shell"), "/bin/bash");
  EXPECT_EQ(f.s->GetString("results.spoolDir"), "/var/tmp/q");
  EXPECT_EQ(f.s->GlobalValue("terminal.shell", SettingKind::String), json::value("/bin/bash"));
  auto scopes = f.s->Load();
  ASSERT_TRUE(scopes);
  // PickSetting applies the same exclusion to scopes that are already loaded. With the kind Any
  // the local string would qualify by type, so only the rule for this key keeps it out.
  EXPECT_EQ(PickSetting(*scopes, "results.spoolDir", SettingKind::Any), json::value("/var/tmp/q"));
  WriteText(f.s->GlobalPath(), "{}");
  EXPECT_EQ(f.s->GetString("terminal.shell", "none"), "none") << "never the local value";

  WriteText(f.s->GlobalPath(), R"({"terminal.shell": "/bin/zsh", "x": "g"})");
  WriteText(f.s->LocalPath(), "{ broken");
  // The global file does have "x", but a local file that cannot be read might override it, so the
  // default is returned and not "g". Keys that never look at the local file, such as
  // terminal.shell below, are not affected.
  EXPECT_EQ(f.s->GetString("x", "dflt"), "dflt") << "a broken file gives the default";
  EXPECT_EQ(f.s->GetString("terminal.shell"), "/bin/zsh") << "a broken workspace file is ignored";
}

// The store's settings record writes the same global file: two owners of
// one path must not lose each other's keys. Two AppSettings objects over
// one path stand in for the two writers, each with a lock of its own.
// Reads are served from memory while the file stays the same, yet every
// change shows at once: rewritten in place with the same length a moment
// after the last read, replaced, removed, or edited long after the file
// last changed.
TEST(AppSettings, ChangesByHandShowAtOnce) {
  Fixture f;
  std::string path = f.global + "/settings.json";
  std::filesystem::create_directories(f.global);
  // The remainder keeps the number to one digit, so each rewrite has the same length as the one
  // before and the file size cannot reveal the change. The second read in each round repeats the
  // question on an unchanged file.
  for (int i = 0; i < 20; ++i) {
    std::string v = "/spool" + std::to_string(i % 10);
    WriteText(path, "{\"results.spoolDir\": \"" + v + "\"}");
    EXPECT_EQ(f.s->GetString("results.spoolDir"), v);
    EXPECT_EQ(f.s->GetString("results.spoolDir"), v);
  }
  ASSERT_TRUE(f.s->Set("global", "results.spoolDir", json::value("/set")));
  EXPECT_EQ(f.s->GetString("results.spoolDir"), "/set");
  std::filesystem::remove(path);
  EXPECT_EQ(f.s->GetString("results.spoolDir", "none"), "none");
  WriteText(path, "{\"results.spoolDir\": \"/old1\"}");
  // The wait puts time between the file's last change and the next read. "/old1" and "/new2" have
  // the same length, so the later edit must be noticed even after the value was read from a file
  // that had settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the file is old now
  EXPECT_EQ(f.s->GetString("results.spoolDir"), "/old1");
  WriteText(path, "{\"results.spoolDir\": \"/new2\"}");
  EXPECT_EQ(f.s->GetString("results.spoolDir"), "/new2");
  WriteText(path, "{\"results.spoolDir\": 5}");
  EXPECT_EQ(f.s->GetString("results.spoolDir", "unset"), "unset");
  // Load must report the broken file and not answer with the contents it read earlier.
  WriteText(path, "{broken");
  EXPECT_FALSE(f.s->Load());
}

TEST(AppSettings, WritersOfOneFileLoseNothing) {
  Fixture f;
  // Same global path, but a separate object, so nothing held in one object's memory can protect
  // the other's writes.
  auto other = NewAppSettings(f.global, "");
  const int perWriter = 40;
  std::vector<std::thread> threads;
  // The writers use different keys, w0.k0 to w0.k39 and w1.k0 to w1.k39. Each Set reads the file,
  // changes it and writes it back; if two of these overlapped, one key would vanish and the total
  // would fall below 80.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      auto& s = w == 0 ? f.s : other;
      // ASSERT inside a lambda returns only from the lambda: the thread stops at its first
      // failure, and the test still joins both threads.
      for (int i = 0; i < perWriter; ++i)
        ASSERT_TRUE(s->Set("global", fmt::format("w{}.k{}", w, i), json::value(i)));
    });
  }
  for (auto& th : threads) th.join();
  auto got = f.s->Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->global.size(), 2u * perWriter);
}

// A workspace comes with whatever repository the user cloned: a .quelt or
// a settings.json that is a link is neither read nor written through, and
// the file behind it stays as it was. Without the links the local scope
// works as always, the folder created on the first write.
TEST(AppSettings, TheLocalScopeNeverFollowsALink) {
  Fixture f;
  std::string out = f.t / "elsewhere";
  std::filesystem::create_directories(out);
  // The target folder holds a valid settings file, so a .quelt link that was followed would load
  // without any error and the test would notice.
  WriteText(out + "/settings.json", "{\"theirs\": true}\n");
  WriteText(out + "/id_key", "PRIVATE\n", 0600);
  // Only the workspace folder is made here. Each case plants .quelt itself, once as a link and
  // once as a real folder with a linked file inside.
  std::filesystem::create_directories(f.t / "ws");

  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"linked .quelt", [&] { std::filesystem::create_directory_symlink(out, f.local); }},
      {"linked settings.json",
       [&] {
         std::filesystem::create_directories(f.local);
         std::filesystem::create_symlink(out + "/id_key", f.local + "/settings.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto loaded = f.s->Load();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().Message().find("symbolic link"), std::string::npos) << loaded.error().Message();
    auto set = f.s->Set("local", "k", json::value(1));
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().Is(base::kIsSymlink)) << set.error().Message();
    // The folder itself can be refused only in the first case; in the second it is a real folder
    // and just the file in it is a link.
    if (std::string(c.name) == "linked .quelt") {
      EXPECT_FALSE(f.s->OpenScopeDir("local", true));
    }
    EXPECT_EQ(ReadText(out + "/settings.json"), "{\"theirs\": true}\n");
    EXPECT_EQ(ReadText(out + "/id_key"), "PRIVATE\n");
    // The global scope is untouched by it.
    EXPECT_TRUE(f.s->Set("global", "g", json::value(true)));
    // Removing a link with remove_all deletes the link and not its target, so the files elsewhere
    // are still there for the next case and the path is free for it.
    std::filesystem::remove_all(f.local);
  }
  // The cleanup above left no .quelt at all, so this write also has to create the folder.
  ASSERT_TRUE(f.s->Set("local", "k", json::value(1)));
  EXPECT_EQ(ReadText(f.local + "/settings.json"), "{\n  \"k\": 1\n}\n");
  auto loaded = f.s->Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->local.at("k").to_number<double>(), 1.0);
}

}  // namespace
}  // namespace quelt::config
