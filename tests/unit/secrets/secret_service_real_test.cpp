// Against a real Secret Service: a private session bus (dbus-run-session)
// with gnome-keyring-daemon, in a throwaway home directory. The outer test
// starts the bus and runs this same program inside it with only the inner
// test selected.
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/process.h"
#include "fixture.h"
#include "secrets/keyring.h"
#include "secrets/vault.h"

namespace quelt::testing {
namespace {

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(RealSecretService, KeyLivesInTheSessionKeyring) {
  for (const char* prog : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
    if (base::LookPath(prog).empty())
      GTEST_SKIP() << prog << " is not installed (packages dbus, gnome-keyring, libsecret-tools)";
  TempDir tmp;
  WriteText(tmp / "data/.keep", "");
  WriteText(tmp / "config/.keep", "");
  ASSERT_EQ(::mkdir((tmp / "run").c_str(), 0700), 0);

  base::SpawnOptions o;
  o.program = base::LookPath("timeout").empty() ? "dbus-run-session" : "timeout";
  if (o.program == "timeout") o.args = {"120", "dbus-run-session"};
  // The daemon creates and unlocks a "login" collection with this password,
  // then the inner test runs on the same bus.
  std::string script =
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 97; "
      "exec \"$0\" --gtest_filter=RealSecretServiceInner.*";
  for (const char* a : {"--", "/bin/sh", "-c"}) o.args.push_back(a);
  o.args.push_back(script);
  o.args.push_back(SelfExe());
  o.env = {"HOME=" + tmp.path(), "XDG_DATA_HOME=" + (tmp / "data"),
           "XDG_CONFIG_HOME=" + (tmp / "config"), "XDG_RUNTIME_DIR=" + (tmp / "run"),
           "QUELT_REAL_SECRET_SERVICE=1"};
  o.unset = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "QUELT_KEYRING",
             "GTEST_OUTPUT"};
  auto r = base::Run(o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out << r->err;
}

TEST(RealSecretServiceInner, UsesTheSessionKeyring) {
  if (!std::getenv("QUELT_REAL_SECRET_SERVICE"))
    GTEST_SKIP() << "runs inside RealSecretService.KeyLivesInTheSessionKeyring";
  auto kr = secrets::DefaultKeyring();
  ASSERT_TRUE(kr) << kr.error().Message();
  ASSERT_EQ((*kr)->Source(), std::string("secret-service:") + secrets::kSecretService)
      << "the probe did not count the session keyring as usable";
  auto none = (*kr)->StoredKey();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  std::string home = std::getenv("HOME");
  secrets::Vault v(home + "/global/vault.json", *kr);
  auto doc = boost::json::parse(R"({"connections":null,"anthropicApiKey":"k"})");
  auto st = v.Save(doc);
  ASSERT_TRUE(st) << st.error().Message();
  boost::json::value back;
  st = v.Load(back);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(back, doc);

  // The item is where the attributes say, as 64 hex characters.
  base::SpawnOptions o;
  o.program = "secret-tool";
  o.args = {"lookup", "service", secrets::kSecretService, "key", "vault"};
  auto r = base::Run(o);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 0) << r->err;
  EXPECT_EQ(r->out.size(), 64u) << r->out;

  // Another process's keyring object reads the same key.
  auto other = secrets::OSKeyring();
  ASSERT_NE(other, nullptr);
  auto k1 = (*kr)->Key();
  auto k2 = other->Key();
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  secrets::Vault again(home + "/global/vault.json", other);
  boost::json::value back2;
  ASSERT_TRUE(again.Load(back2));
  EXPECT_EQ(back2, doc);

  // With the collection locked, the unlock prompt cannot open here (no
  // display) and counts as dismissed: the lookup then exits 1 silently,
  // like a missing item. The vault must say that the keyring stayed locked,
  // advise no deletion and make no key.
  if (base::LookPath("gdbus").empty()) GTEST_SKIP() << "gdbus is not installed (libglib2.0-bin)";
  base::SpawnOptions lock;
  lock.program = "gdbus";
  lock.args = {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
               "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
               "[objectpath '/org/freedesktop/secrets/collection/login']"};
  auto locked = base::Run(lock);
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->status, 0) << locked->err;
  std::string sealed = ReadText(home + "/global/vault.json");
  boost::json::value back3;
  auto st3 = again.Load(back3);
  ASSERT_FALSE(st3);
  EXPECT_NE(st3.error().Message().find("was not unlocked"), std::string::npos) << st3.error().Message();
  EXPECT_EQ(st3.error().Message().find("delete"), std::string::npos) << st3.error().Message();
  EXPECT_FALSE(other->Key());
  EXPECT_EQ(ReadText(home + "/global/vault.json"), sealed);
}

}  // namespace
}  // namespace quelt::testing
