// The file routes while another process swaps files and folders for links
// that lead out of the workspace: not one read, write, folder or removal
// may reach outside, however the swaps fall between the route's check and
// its use of the path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fixture.h"

namespace quelt::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string Body(std::initializer_list<std::pair<const char*, std::string>> kv) {
  json::object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return json::serialize(o);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string().substr(dir.size()));
  std::sort(out.begin(), out.end());
  return out;
}

// Swaps two names again and again until stopped (an atomic exchange, so
// each name always exists).
class Swapper {
 public:
  Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    t_ = std::thread([this] {
      while (!stop_) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
        std::this_thread::yield();
      }
    });
  }
  ~Swapper() { Stop(); }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  long swaps() const { return swaps_; }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread t_;
};

// A file swapped for a link to a secret outside: reads give the inside
// file or an error, never the secret.
TEST(FilesRace, ReadNeverFollowsASwappedLinkOut) {
  ServerEnv env;
  std::string outside = env.tmp / "outside";
  fs::create_directories(outside);
  WriteText(outside + "/secret.txt", "secret");
  WriteText(env.workspace + "/a.txt", "inside");
  fs::create_symlink(outside + "/secret.txt", env.workspace + "/swap");
  // A link that stays inside keeps working during the race.
  fs::create_symlink("a.txt", env.workspace + "/inner");
  Swapper s(env.workspace + "/a.txt", env.workspace + "/swap");
  int leaks = 0, inside = 0, innerOK = 0;
  for (int i = 0; i < 1500; ++i) {
    auto res = env.Get("/api/files/read?path=a.txt");
    if (res.body.find("secret") != std::string::npos) ++leaks;
    if (res.status == 200 && J(res.body).at("content").as_string() == "inside") ++inside;
    if (i % 10 == 0) {
      auto in = env.Get("/api/files/read?path=inner");
      if (in.body.find("secret") != std::string::npos) ++leaks;
      if (in.status == 200) ++innerOK;
    }
  }
  s.Stop();
  EXPECT_EQ(leaks, 0);
  EXPECT_GT(inside, 0);
  EXPECT_GT(s.swaps(), 0);
  // Without the race the inside link reads as ever.
  ::renameat2(AT_FDCWD, (env.workspace + "/a.txt").c_str(), AT_FDCWD, (env.workspace + "/swap").c_str(), 0);
  if (!fs::is_symlink(env.workspace + "/a.txt") && fs::exists(env.workspace + "/a.txt")) {
    auto in = env.Get("/api/files/read?path=inner");
    EXPECT_EQ(in.status, 200) << in.body;
  }
}

// A folder swapped for a link to a folder outside: writes, new folders,
// renames, copies and removals inside it never land outside.
TEST(FilesRace, ChangesNeverLandOutsideThroughASwappedFolder) {
  ServerEnv env;
  std::string outside = env.tmp / "outside";
  fs::create_directories(outside);
  WriteText(outside + "/victim.txt", "keep");
  fs::create_directories(env.workspace + "/d");
  WriteText(env.workspace + "/src.txt", "copy me");
  fs::create_directory_symlink(outside, env.workspace + "/alt");
  auto before = Entries(outside);
  Swapper s(env.workspace + "/d", env.workspace + "/alt");
  int requests = 0;
  for (int i = 0; requests < 1500; ++i) {
    WriteText(env.workspace + "/victim-src.txt", "x");
    env.Post("/api/files/write", Body({{"path", "d/w.txt"}, {"content", "w"}}));
    env.Post("/api/files/mkdir", Body({{"path", "d/m/n"}}));
    env.Post("/api/files/rename", Body({{"from", "d/w.txt"}, {"to", "d/w2.txt"}}));
    env.Post("/api/files/copy", Body({{"from", "src.txt"}, {"to", "d/c.txt"}}));
    env.Post("/api/files/delete", Body({{"path", "d/victim.txt"}}));
    env.Post("/api/files/delete", Body({{"path", "d/m"}}));
    env.Post("/api/files/delete", Body({{"path", "d/w2.txt"}}));
    env.Post("/api/files/delete", Body({{"path", "d/c.txt"}}));
    requests += 8;
  }
  s.Stop();
  EXPECT_GT(s.swaps(), 0);
  EXPECT_EQ(Entries(outside), before);
  EXPECT_EQ(ReadText(outside + "/victim.txt"), "keep");
}

}  // namespace
}  // namespace quelt::testing
