// The desktop integration routes: downloads, and reveal, open-terminal and
// clipboard against fake desktop programs on a private PATH that record
// their arguments, working directory and input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "fixture.h"
#include "server/http/respond.h"
#include "server/state/desktop.h"

namespace quelt::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  // The environment belongs to the whole process, so a value set here also reaches code the test
  // doesn't call directly. The old value is copied before setenv runs, since setenv may invalidate
  // the pointer getenv returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Two scopes on one variable must end in reverse order, as locals do: the inner one puts back
  // the outer one's value, then the outer one the original.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Not copied, so the string must outlive the object; the callers here pass literals.
  const char* name_;
  // Empty when the variable was unset, which is kept apart from a variable set to an empty string.
  std::optional<std::string> old_;
};

// A PATH of fake programs. Each records into <log>/<name>.args (one
// argument a line), .pwd and .stdin, then exits with its status.
struct FakeDesktop {
  // The order of these members matters: bin and log are built from dir, and path from bin.
  // Destruction runs backwards, so PATH is restored before dir goes.
  TempDir dir;
  std::string bin = dir / "bin", log = dir / "log";
  // PATH holds bin and nothing else, so programs installed on the machine cannot be picked up in
  // place of the fakes.
  ScopedEnv path{"PATH", bin};
  FakeDesktop() {
    fs::create_directories(bin);
    fs::create_directories(log);
  }
  // Writes the script for one program. The name and the log path stand inside single quotes in the
  // script, so neither may contain one.
  void Add(const std::string& name, int status = 0) {
    // The script resets PATH because cat and mv aren't in bin. Reading input to its end comes
    // first, and .args is moved into place last, so once .args exists the other two records are
    // complete. With no arguments .args is still created, empty.
    WriteText(bin + "/" + name,
              fmt::format("#!/bin/sh\n"
                          "PATH=/usr/bin:/bin\n"
                          "cat > '{0}/{1}.stdin'\n"
                          "pwd > '{0}/{1}.pwd'\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{0}/{1}.args.tmp'\n"
                          "mv '{0}/{1}.args.tmp' '{0}/{1}.args'\n"
                          "exit {2}\n",
              log, name, status),
              0755);
  }
  // The recorded file, waited for (detached programs finish on their own).
  std::optional<std::string> Recorded(const std::string& name, const std::string& what, int waitMs = 5000) {
    std::string p = log + "/" + name + "." + what;
    // Polls every 20 ms, so the default 5000 ms gives 250 tries. Running out yields nullopt, which
    // compares unequal to any expected text.
    for (int i = 0; i < waitMs / 20; ++i) {
      // Waits for .args whichever record is asked for, as it is the last one written. An .args
      // left by an earlier run ends the wait at once, so a test that runs a program again and
      // needs fresh records must remove it first.
      if (fs::exists(log + "/" + name + ".args")) return ReadText(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

std::string PathBody(const std::string& p) { return json::serialize(json::object{{"path", p}}); }

std::string Err(const HttpResponse& r) { return std::string(J(r.body).at("error").as_string()); }

TEST(Desktop, PathMustLieInQueltsDirectories) {
  FakeDesktop fake;
  fake.Add("xdg-open");
  ServerEnv env(true, [](server::Options& o) { o.ExeDir = o.GlobalDir + "/../exe"; });
  fs::create_directories(env.global);
  fs::create_directories(env.tmp / "global2");
  fs::create_directories(env.tmp / "exe");
  WriteText(env.workspace + "/a.sql", "");
  // Lies in the workspace by name but leads out of it, so the link itself and a file reached
  // through it must both be refused.
  fs::create_directory_symlink("/etc", env.workspace + "/etc-link");
  const std::string outside = "path is outside Quelt's directories";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // An empty error means that only the status is compared. The test never creates sub, yet
  // sub/../a.sql is accepted, while /../outside is refused. missing.sql passes the directory check
  // and fails later, hence 500 and not 403.
  for (const auto& c : std::vector<Case>{
           {PathBody(env.global), 200, ""},
           {PathBody(env.global + "/"), 200, ""},
           {PathBody(env.tmp / "exe"), 200, ""},
           {PathBody(env.workspace + "/a.sql"), 200, ""},
           {PathBody(env.workspace + "/sub/../a.sql"), 200, ""},
           {PathBody(env.tmp / "global2"), 403, outside},
           {PathBody("/etc"), 403, outside},
           {PathBody(env.workspace + "/../outside"), 403, outside},
           {PathBody(env.workspace + "/etc-link"), 403, outside},
           {PathBody(env.workspace + "/etc-link/passwd"), 403, outside},
           {PathBody(""), 400, "path is required"},
           {"{\"path\": 1}", 400, "path is required"},
           {"not json", 400, "path is required"},
           {PathBody(env.workspace + "/missing.sql"), 500, ""},
       }) {
    auto res = env.Post("/api/reveal", c.body);
    EXPECT_EQ(res.status, c.status) << c.body << " " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Err(res), c.error) << c.body;
    }
  }
}

TEST(Desktop, RevealOpensTheFolder) {
  FakeDesktop fake;
  ServerEnv env;
  fs::create_directories(env.workspace + "/dir");
  WriteText(env.workspace + "/dir/a.sql", "");
  auto res = env.Post("/api/reveal", PathBody(env.workspace + "/dir/a.sql"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Err(res), "xdg-open not found on PATH; install xdg-utils");
  // Added while the server is already running: the second request succeeds, so the program is
  // looked up on each request.
  fake.Add("xdg-open");
  res = env.Post("/api/reveal", PathBody(env.workspace + "/dir/a.sql"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(J(res.body), J("{\"ok\":true}"));
  // The argument is the folder that holds the file, not the file itself.
  EXPECT_EQ(fake.Recorded("xdg-open", "args"), env.workspace + "/dir\n");
}

TEST(Desktop, OpenTerminalPicksTheFirstEmulator) {
  FakeDesktop fake;
  ServerEnv env;
  // The space shows that the directory travels as one argument, since the fake writes each
  // argument on its own line.
  std::string dir = env.workspace + "/my dir";
  fs::create_directories(dir);
  WriteText(dir + "/f.sql", "");

  auto res = env.Post("/api/open-terminal", PathBody(dir));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Err(res), "no terminal emulator found on PATH");

  fake.Add("xterm");
  fake.Add("konsole");
  // Given a file, the terminal opens in the directory that holds it.
  res = env.Post("/api/open-terminal", PathBody(dir + "/f.sql"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(fake.Recorded("konsole", "args"), "--workdir\n" + dir + "\n");
  EXPECT_EQ(fake.Recorded("konsole", "pwd"), dir + "\n");
  EXPECT_FALSE(fs::exists(fake.log + "/xterm.args"));

  // Each emulator's own way of naming the directory, each one found taking
  // precedence over those later in the list.
  fs::remove(fake.bin + "/konsole");
  struct Case {
    std::string program, args;
  };
  // Runs from the lowest precedence to the highest. Earlier programs stay in bin, so each newly
  // added one must win over all those before it. xterm gets no option and is told the directory
  // only through its working directory.
  for (const auto& c : std::vector<Case>{{"xterm", ""},
                                         {"kitty", "--directory\n" + dir + "\n"},
                                         {"alacritty", "--working-directory\n" + dir + "\n"},
                                         {"xfce4-terminal", "--working-directory=" + dir + "\n"},
                                         {"gnome-terminal", "--working-directory=" + dir + "\n"},
                                         {"x-terminal-emulator", "--working-directory=" + dir + "\n"}}) {
    fake.Add(c.program);
    ASSERT_EQ(env.Post("/api/open-terminal", PathBody(dir)).status, 200);
    EXPECT_EQ(fake.Recorded(c.program, "args"), c.args) << c.program;
    EXPECT_EQ(fake.Recorded(c.program, "pwd"), dir + "\n") << c.program;
  }

  // x-terminal-emulator that is really xterm gets no option it would reject.
  fs::remove(fake.bin + "/x-terminal-emulator");
  // Left over from the loop above; Recorded would return it without waiting for the new run.
  fs::remove(fake.log + "/xterm.args");
  // The script has its log name fixed when it is written, so a run through the link is still
  // recorded under xterm.
  fs::create_symlink(fake.bin + "/xterm", fake.bin + "/x-terminal-emulator");
  ASSERT_EQ(env.Post("/api/open-terminal", PathBody(dir)).status, 200);
  EXPECT_EQ(fake.Recorded("xterm", "args"), "");
  EXPECT_EQ(fake.Recorded("xterm", "pwd"), dir + "\n");
}

TEST(Desktop, ClipboardFile) {
  FakeDesktop fake;
  ServerEnv env;
  std::string file = env.workspace + "/a.sql";
  std::string odd = env.workspace + "/my report #1 100%.sql";
  WriteText(file, "");
  WriteText(odd, "");

  auto res = env.Post("/api/clipboard/file", PathBody(file));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Err(res), "no clipboard tool found on PATH (wl-copy or xclip)");
  // Still no clipboard tool on PATH, yet the answer is 404: the file is checked before the tool is
  // looked up.
  res = env.Post("/api/clipboard/file", PathBody(env.workspace + "/missing.sql"));
  EXPECT_EQ(res.status, 404);

  fake.Add("xclip");
  ASSERT_EQ(env.Post("/api/clipboard/file", PathBody(file)).status, 200);
  EXPECT_EQ(fake.Recorded("xclip", "args"), "-selection\nclipboard\n-t\ntext/uri-list\n");
  EXPECT_EQ(fake.Recorded("xclip", "stdin"), "file://" + file + "\n");

  // xclip stays in place, so this also shows that wl-copy is preferred.
  fake.Add("wl-copy");
  ASSERT_EQ(env.Post("/api/clipboard/file", PathBody(odd)).status, 200);
  EXPECT_EQ(fake.Recorded("wl-copy", "args"), "--type\ntext/uri-list\n");
  // A space becomes %20, # becomes %23 and % becomes %25, while the slashes stay as they are.
  EXPECT_EQ(fake.Recorded("wl-copy", "stdin"), "file://" + env.workspace + "/my%20report%20%231%20100%25.sql\n");

  // Replaces the fake with one that fails. The status can be reported only because the server
  // waits for the tool to exit.
  fake.Add("wl-copy", 3);
  res = env.Post("/api/clipboard/file", PathBody(file));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Err(res), "wl-copy exited with status 3");

  EXPECT_EQ(server::FileURIList("/home/u/proj/a.sql"), "file:///home/u/proj/a.sql\n");
  // The list holds one URI a line, so a newline in a file name must be encoded or it would begin a
  // second entry.
  EXPECT_EQ(server::FileURIList("/x/a\nfile:///etc/passwd"), "file:///x/a%0Afile%3A///etc/passwd\n");
}

TEST(Desktop, Downloads) {
  ServerEnv env;
  TempDir dl;
  ScopedEnv xdg("XDG_DOWNLOAD_DIR", dl.path());
  WriteText(dl / "report.csv", "");
  WriteText(dl / "report (2).csv", "");
  WriteText(dl / "notes", "");
  WriteText(dl / "archive.tar.gz", "");
  struct Case {
    std::string name, saved;
  };
  // The cases share one directory and depend on their order: the empty name takes quelt-export, so
  // \"..\" gets quelt-export (2). report.csv and report (2).csv exist already, which leaves (3).
  // The number goes before the last extension only.
  for (const auto& c : std::vector<Case>{{"../../etc/passwd", "passwd"},
                                         {"a\\b.csv", "b.csv"},
                                         {"", "quelt-export"},
                                         {"..", "quelt-export (2)"},
                                         {"dir/", "dir"},
                                         {"report.csv", "report (3).csv"},
                                         {"notes", "notes (2)"},
                                         {"archive.tar.gz", "archive.tar (2).gz"}}) {
    auto res = env.Post("/api/download", json::serialize(json::object{{"filename", c.name}, {"content", "héllo"}}));
    ASSERT_EQ(res.status, 200) << c.name << res.body;
    auto v = J(res.body);
    EXPECT_EQ(v.at("path").as_string(), dl / c.saved) << c.name;
    // Bytes, not characters: é takes two in UTF-8, so héllo makes 6.
    EXPECT_EQ(v.at("bytes").as_int64(), 6);
    EXPECT_EQ(ReadText(dl / c.saved), "héllo");
    struct stat st;
    ASSERT_EQ(::stat((dl / c.saved).c_str(), &st), 0);
    // umask can be read only by setting it, so the lambda sets 0 and puts the old mask straight
    // back. With a mask of 077 the expected mode is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  }
  EXPECT_EQ(env.Post("/api/download", "[1]").status, 400);

  // Without XDG_DOWNLOAD_DIR: Downloads in the home directory, made on demand.
  TempDir home;
  ScopedEnv noXdg("XDG_DOWNLOAD_DIR", std::nullopt);
  ScopedEnv h("HOME", home.path());
  auto res = env.Post("/api/download", json::serialize(json::object{{"filename", "x.sql"}, {"content", "x"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(J(res.body).at("path").as_string(), home / "Downloads/x.sql");
}

TEST(Desktop, DownloadsAreWrittenAsTheyArrive) {
  ServerEnv env;
  TempDir dl;
  ScopedEnv xdg("XDG_DOWNLOAD_DIR", dl.path());

  // More than any other body may hold, with escapes of every kind.
  std::string content;
  // Mixes characters JSON must escape with two-byte and four-byte UTF-8. It is repeated until the
  // content alone exceeds the usual body limit by more than 1 MiB.
  const std::string piece = "a,\"b\"\r\n\\\t\u00e9\xf0\x9f\x98\x80\x7f ";
  while (content.size() <= server::kMaxJSONBody + (1u << 20)) content += piece;
  auto res = env.Post("/api/download", json::serialize(json::object{{"filename", "big.csv"}, {"content", content}}));
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
  EXPECT_EQ(J(res.body).at("bytes").as_int64(), static_cast<int64_t>(content.size()));
  // Compared inside EXPECT_TRUE so that a failure doesn't print both texts in full.
  EXPECT_TRUE(ReadText(dl / "big.csv") == content);
  content.clear();
  content.shrink_to_fit();

  struct Case {
    std::string body;
    int status;
    std::string saved, text;  // the file and its text, or the error
  };
  // For a refused body, saved names a file that must not exist, and an empty text leaves the
  // message unchecked. Content inside a nested object is ignored, and so is anything after the
  // closing brace.
  for (const auto& c : std::vector<Case>{
           // The name after the content: a temporary file takes it at the end.
           {R"({"content":"late","filename":"later.csv"})", 200, "later.csv", "late"},
           {R"({"content":"x","filename":null})", 200, "quelt-export", "x"},
           {R"({"filename":"first.txt","content":"c","filename":"second.txt"})", 200, "second.txt", "c"},
           // A key given twice: the last counts, as in any body.
           {R"({"filename":"dup.txt","content":"first","content":"second"})", 200, "dup.txt", "second"},
           {R"({"filename":"nested.txt","x":{"content":"no"},"content":"yes"} trailing)", 200, "nested.txt", "yes"},
           {R"({"filename":"none.txt"})", 200, "none.txt", ""},
           {R"({"filename":"n.txt","content":5})", 400, "n.txt", "json: field content must be a string"},
           {R"({"filename":["n.txt"],"content":"x"})", 400, "n.txt", "json: field filename must be a string"},
           {R"("text")", 400, "", "json: cannot decode a non-object body into the request record"},
           {"  ", 400, "", "EOF"},
           // Cut off inside the content: nothing is left behind.
           {R"({"filename":"cut.csv","content":"abc)", 400, "cut.csv", ""},
       }) {
    auto r = env.Post("/api/download", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status != 200) {
      if (!c.text.empty()) {
        EXPECT_EQ(Err(r), c.text) << c.body;
      }
      if (!c.saved.empty()) {
        EXPECT_FALSE(fs::exists(dl / c.saved)) << c.body;
      }
      continue;
    }
    EXPECT_EQ(J(r.body).at("path").as_string(), dl / c.saved) << c.body;
    EXPECT_EQ(J(r.body).at("bytes").as_int64(), static_cast<int64_t>(c.text.size())) << c.body;
    EXPECT_EQ(ReadText(dl / c.saved), c.text) << c.body;
  }
  // Looks for temporary files left behind, after both the accepted and the refused bodies.
  for (const auto& e : fs::directory_iterator(dl.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST(Desktop, ConcurrentDownloadsOfOneNameGetTheirOwnFiles) {
  TempDir dl;
  std::vector<std::thread> ts;
  // Sized before the threads start; each writes only its own element, so no lock is needed.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto p = server::SaveDownload(dl.path(), "same.csv", std::to_string(i));
      got[i] = p ? *p : "";
    });
  for (auto& t : ts) t.join();
  // unique drops only neighbouring duplicates, so the paths are sorted first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  // Eight entries mean that every save made a file and nothing else remains; a single failed save
  // would leave seven.
  EXPECT_EQ(std::distance(fs::directory_iterator(dl.path()), fs::directory_iterator{}), 8);
}

}  // namespace
}  // namespace quelt::testing
