/*
 * Checks which keyring is chosen and how the service and file kinds find, make and refuse vault
 * keys. A scripted secret-tool on a private PATH is steered through FAKE_ variables, keeps its
 * item in a file and logs its calls, so a test can change the service's state between two calls on
 * one keyring and then read what was run and stored. The tool has to be installed before OSKeyring
 * is called, because that call already needs the probe's answer. A recurring check is that a
 * failed read leaves the old key in place. The last tests use key files instead, finally from
 * forked processes.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <thread>

#include "fixture.h"
#include "secrets/keyring.h"

namespace quelt::testing {
namespace {

// Two lower-case digits for a byte, high half first: 0xaf gives "af". Taking the byte as unsigned
// char keeps c >> 4 within 0 to 15; a negative char would index before the table.
std::string Hex(const secrets::VaultKey& k) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : k) { out += h[c >> 4]; out += h[c & 15]; }
  return out;
}

using KeyringChoice = SecretsTest;

// The probe counts as an answer on status 0, or on status 1 with nothing on standard error, which
// is how a missing item looks. Any other outcome in the table selects the key file, and so does
// QUELT_KEYRING when it is exactly "file".
TEST_F(KeyringChoice, ProbeOutcomeDecidesBetweenSecretServiceAndKeyFile) {
  struct Case {
    const char* name;
    bool installed;
    std::optional<std::string> quelt_keyring;
    std::string probe_status;
    std::string probe_err;
    bool want_secret_service;
  };
  const std::vector<Case> cases = {
      {"item found", true, std::nullopt, "0", "", true},
      {"no such item, silent", true, std::nullopt, "1", "", true},
      {"status 1 with an error is no answer", true, std::nullopt, "1",
       "secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY", false},
      {"usage error", true, std::nullopt, "2", "", false},
      {"killed by a signal", true, std::nullopt, "kill", "", false},
      {"not installed", false, std::nullopt, "0", "", false},
      {"QUELT_KEYRING=file wins over a working service", true, "file", "0", "", false},
      {"an empty QUELT_KEYRING leaves it to the probe", true, "", "0", "", true},
      {"another QUELT_KEYRING value leaves it to the probe", true, "FILE", "1", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((tmp / "bin/secret-tool").c_str());
    // The previous row's tool has just been unlinked, so a row with installed false finds no
    // secret-tool on PATH at all.
    if (c.installed) InstallFakeSecretTool();
    // EnvGuard remembers the value from before its first Set of a name, so setting it again in
    // each row still restores the right one at the end.
    env.Set("QUELT_KEYRING", c.quelt_keyring);
    env.Set("FAKE_PROBE_STATUS", c.probe_status);
    env.Set("FAKE_PROBE_ERR", c.probe_err.empty() ? std::nullopt : std::optional(c.probe_err));
    // Each row needs a new keyring, since one that has probed keeps its answer. The call succeeds
    // even without a tool; the choice shows up in Source().
    auto kr = secrets::DefaultKeyring();
    ASSERT_TRUE(kr) << kr.error().Message();
    if (c.want_secret_service)
      EXPECT_EQ((*kr)->Source(), std::string("secret-service:") + secrets::kSecretService);
    else
      EXPECT_EQ((*kr)->Source(), "file:" + KeyFilePath());
  }
}

// Start-up must not wait for secret-tool: the probe runs when the keyring
// is first used, once.
TEST_F(KeyringChoice, TheProbeWaitsForTheFirstUse) {
  InstallFakeSecretTool();
  env.Set("FAKE_PROBE_STATUS", "1");
  auto kr = secrets::DefaultKeyring();
  ASSERT_TRUE(kr) << kr.error().Message();
  // The script writes its log line before doing anything else, so an empty log proves that no
  // secret-tool process was started.
  EXPECT_EQ(Calls(), "");
  // Asking what is already known never probes.
  EXPECT_EQ((*kr)->KnownSource(), std::nullopt);
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ((*kr)->Source(), std::string("secret-service:") + secrets::kSecretService);
  // The whole log is kept and compared again at the end, so a further call of any kind would be
  // noticed, not just a second probe.
  std::string once = Calls();
  EXPECT_NE(once.find("availability-probe"), std::string::npos) << once;
  EXPECT_EQ((*kr)->Source(), std::string("secret-service:") + secrets::kSecretService);
  EXPECT_EQ((*kr)->KnownSource(), std::string("secret-service:") + secrets::kSecretService);
  EXPECT_EQ(Calls(), once);
}

TEST_F(KeyringChoice, RealSecretToolWithoutSessionBusFallsBackToKeyFile) {
  // The installed secret-tool, with no session bus and no display: it exits
  // with status 1 and an explanation, which must not count as an answer.
  std::string real;
  for (const char* p : {"/usr/bin/secret-tool", "/bin/secret-tool"})
    if (::access(p, X_OK) == 0) real = p;
  if (real.empty()) GTEST_SKIP() << "secret-tool is not installed";
  // PATH holds nothing but the test's own bin directory, so the real program has to be linked into
  // it to be found.
  ASSERT_EQ(::symlink(real.c_str(), (tmp / "bin/secret-tool").c_str()), 0);
  env.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.Set("DISPLAY", std::nullopt);
  env.Set("WAYLAND_DISPLAY", std::nullopt);
  // Unsetting the bus address is not enough: D-Bus clients also look for a socket named bus in
  // XDG_RUNTIME_DIR, so that has to point to a directory that does not exist.
  env.Set("XDG_RUNTIME_DIR", tmp / "no-runtime-dir");
  // OSKeyring reports an unusable service as a null pointer; DefaultKeyring turns the same outcome
  // into the key file.
  EXPECT_EQ(secrets::OSKeyring(), nullptr);
  auto kr = secrets::DefaultKeyring();
  ASSERT_TRUE(kr);
  EXPECT_EQ((*kr)->Source(), "file:" + KeyFilePath());
}

using SecretServiceKeyring = SecretsTest;

// Call this after InstallFakeSecretTool. FAKE_PROBE_STATUS is unset by SetUp, so the script's
// probe exits 1 silently and the service counts as usable. ASSERT macros cannot be used in a
// function that returns a value, so callers check the pointer again before using it.
std::shared_ptr<secrets::Keyring> ServiceKeyring() {
  auto kr = secrets::OSKeyring();
  EXPECT_NE(kr, nullptr);
  return kr;
}

TEST_F(SecretServiceKeyring, MakesStoresAndRereadsAKeyWhenTheServiceHasNone) {
  InstallFakeSecretTool();
  auto kr = ServiceKeyring();
  ASSERT_TRUE(kr);
  // The result has two layers: the outer one says whether the service could be asked, the inner
  // one whether it holds a key. Here the question succeeds and the answer is empty.
  auto stored = kr->StoredKey();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  auto k = kr->Key();
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(ReadText(tmp / "item"), Hex(*k));  // stored without a newline
  // The script logs its arguments joined by single spaces, so the label, one argument with spaces
  // in it, appears without quotes.
  EXPECT_NE(Calls().find("store --label=Quelt vault key service " +
                         std::string(secrets::kSecretService) + " key vault"),
            std::string::npos);
  auto again = kr->Key();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *k);
}

TEST_F(SecretServiceKeyring, AFailedLookupIsAnErrorAndNeverStoresANewKey) {
  InstallFakeSecretTool();
  auto kr = ServiceKeyring();
  ASSERT_TRUE(kr);
  WriteText(tmp / "item", std::string(64, 'a'));
  // The script tests FAKE_LOOKUP_ERR before it looks at the item, so the lookup fails although a
  // valid key is there. Taking this for a missing key would overwrite the key that existing vaults
  // need.
  env.Set("FAKE_LOOKUP_ERR", "secret-tool: Cannot create an item in a locked collection");
  auto k = kr->Key();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(),
            "secret service: read the vault key: exit status 1: secret-tool: Cannot create an "
            "item in a locked collection");
  EXPECT_EQ(Calls().find("store"), std::string::npos);
  EXPECT_EQ(ReadText(tmp / "item"), std::string(64, 'a'));
  // StoredKey has to fail as well; an empty success would tell its caller that no key exists.
  EXPECT_FALSE(kr->StoredKey());
}

// A silent status 1 from the lookup is a missing key only when the search,
// which unlocks nothing, finds no item either. A locked item (a dismissed
// unlock prompt) and a search that fails are errors, and neither ever
// leads to a new key stored over the old one.
TEST_F(SecretServiceKeyring, ASilentMissIsAMissingKeyOnlyWhenNoItemIsListed) {
  InstallFakeSecretTool();
  auto kr = ServiceKeyring();
  ASSERT_TRUE(kr);
  const std::string notUnlocked =
      "secret service: the keyring that holds the vault key was not unlocked (its prompt was "
      "dismissed, or it stays locked); nothing was changed: unlock the keyring in its prompt or "
      "in the desktop's passwords and keys app, then try again";
  struct Case {
    const char* name;
    bool item;
    // A null pointer in this field or the next leaves the matching FAKE_ variable unset.
    const char* locked;
    const char* searchErr;
    std::string wantError;  // empty: a key comes back
  };
  for (const auto& c : std::vector<Case>{
           {"no item: a key is made", false, nullptr, nullptr, ""},
           {"locked item", true, "1", nullptr, notUnlocked},
           {"no item, and the search fails", false, nullptr, "secret-tool: no session bus",
            "secret service: look for the vault key: exit status 1: secret-tool: no session bus"},
       }) {
    SCOPED_TRACE(c.name);
    ::unlink((tmp / "item").c_str());
    ::unlink((tmp / "calls").c_str());
    // 64 hex digits make a well-formed key, so the lock is the one thing that can stop this row.
    if (c.item) WriteText(tmp / "item", std::string(64, 'c'));
    env.Set("FAKE_LOCKED", c.locked ? std::optional<std::string>(c.locked) : std::nullopt);
    env.Set("FAKE_SEARCH_ERR", c.searchErr ? std::optional<std::string>(c.searchErr) : std::nullopt);
    // StoredKey has to come before Key: in the first row Key makes the item, and StoredKey would
    // then find it.
    auto stored = kr->StoredKey();
    auto k = kr->Key();
    if (c.wantError.empty()) {
      ASSERT_TRUE(stored) << stored.error().Message();
      EXPECT_FALSE(*stored);
      ASSERT_TRUE(k) << k.error().Message();
      EXPECT_EQ(ReadText(tmp / "item"), Hex(*k));
      continue;
    }
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().Message(), c.wantError);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Message(), c.wantError);
    // The log was deleted at the top of the round. Without that, the store made by the first row
    // would still be in it and fail this check.
    EXPECT_EQ(Calls().find("store"), std::string::npos) << Calls();
    if (c.item) {
      EXPECT_EQ(ReadText(tmp / "item"), std::string(64, 'c'));
    }
  }
}

TEST_F(SecretServiceKeyring, ItemAndStoreFailures) {
  InstallFakeSecretTool();
  auto kr = ServiceKeyring();
  ASSERT_TRUE(kr);

  // Upper-case hex with white space around it is accepted.
  std::string upper = "  " + std::string(32, 'A') + std::string(32, 'f') + "\n";
  WriteText(tmp / "item", upper);
  auto k = kr->Key();
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(Hex(*k), std::string(32, 'a') + std::string(32, 'f'));

  // Unreadable content is an error and not a missing key, because the item may be all that is left
  // of the real one.
  WriteText(tmp / "item", "not a key");
  k = kr->Key();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(),
            "secret service: the " + std::string(secrets::kSecretService) +
                " item is not a 64 character hex key; delete it together with the vault to "
                "start fresh");

  ::unlink((tmp / "item").c_str());
  // With the item gone, lookup and search both report nothing, so Key goes on to make a key and
  // reaches the failing store.
  env.Set("FAKE_STORE_ERR", "secret-tool: Prompt dismissed");
  k = kr->Key();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(),
            "secret service: store the vault key: exit status 1: secret-tool: Prompt dismissed");

  env.Set("FAKE_STORE_ERR", std::nullopt);
  // The script now reads the key, exits 0 and keeps nothing. Key notices because it reads the item
  // back after storing, and so does not hand out a key that would be lost with the process.
  env.Set("FAKE_STORE_DISCARD", "1");
  k = kr->Key();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Message(), "secret service: the vault key vanished right after being stored");
}

// secret-tool waits silently while the desktop shows a prompt to unlock
// or create the keyring: a wait of more than two seconds is told on
// standard error, once, and can be asked for while it lasts. A dismissed
// prompt still never leads to a new key.
TEST_F(SecretServiceKeyring, ASlowAnswerIsToldAsAWaitForTheKeyring) {
  InstallFakeSecretTool();
  auto kr = ServiceKeyring();
  ASSERT_TRUE(kr);
  WriteText(tmp / "item", std::string(64, 'b'));
  // The shell's sleep is not on the test's PATH.
  ASSERT_EQ(::symlink("/bin/sleep", (tmp / "bin/sleep").c_str()), 0);
  struct Case {
    const char* name;
    std::optional<std::string> lookupErr;
    bool wantKey;
  };
  for (const auto& c : std::vector<Case>{
           {"unlocked in the prompt", std::nullopt, true},
           {"prompt dismissed", "secret-tool: Prompt dismissed", false},
       }) {
    SCOPED_TRACE(c.name);
    // Four seconds is well past the two-second limit for the notice and leaves about two seconds
    // in which the wait can be observed. The script sleeps before it tests FAKE_LOOKUP_ERR, so the
    // dismissed prompt answers late too.
    env.Set("FAKE_LOOKUP_SLEEP", "4");
    env.Set("FAKE_LOOKUP_ERR", c.lookupErr);
    ::testing::internal::CaptureStderr();
    // The result needs a value before the thread assigns the real one; a failure makes sure an
    // assignment that never happened cannot pass for a key.
    base::Result<secrets::VaultKey> k = base::Fail("not run");
    // Key blocks until the tool answers, so it runs on its own thread while this one watches the
    // flag. k may be read only after the join.
    std::thread run([&] { k = kr->Key(); });
    bool sawWait = false;
    // Polls every 10 ms, at most 1000 times or about 10 seconds, and stops at the first sign of
    // the wait, so a missing notice fails the test instead of hanging it.
    for (int i = 0; i < 1000 && !sawWait; ++i) {
      sawWait = secrets::WaitingForKeyring();
      if (!sawWait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sawWait);
    EXPECT_FALSE(secrets::WaitingForKeyring());
    // Comparing the whole captured text, not searching in it, is what proves the notice was
    // printed once.
    EXPECT_EQ(err, "quelt: waiting for the desktop keyring (unlock or create it in the prompt)\u2026\n");
    EXPECT_EQ(static_cast<bool>(k), c.wantKey);
    if (k) {
      EXPECT_EQ(Hex(*k), std::string(64, 'b'));
    }
    EXPECT_EQ(Calls().find("store"), std::string::npos);
    EXPECT_EQ(ReadText(tmp / "item"), std::string(64, 'b'));
  }
}

using FileKeyring = SecretsTest;

TEST_F(FileKeyring, MakesAPrivateKeyFileOnceAndReadsItAfterwards) {
  auto kr = secrets::NewFileKeyring(KeyFilePath());
  EXPECT_EQ(kr->Source(), "file:" + KeyFilePath());
  // Asking for a stored key must succeed without one and must not create it; making the key is
  // left to Key().
  auto none = kr->StoredKey();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto k = kr->Key();
  ASSERT_TRUE(k) << k.error().Message();
  std::string text = ReadText(KeyFilePath());
  // The file ends in a newline, unlike the item in the secret service, which is the bare 64
  // digits.
  EXPECT_EQ(text, Hex(*k) + "\n");
  struct stat st;
  ASSERT_EQ(::stat(KeyFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "config/quelt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second keyring object has no memory of the first, so an equal key must have come from the
  // file.
  auto again = secrets::NewFileKeyring(KeyFilePath())->Key();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *k);
  // Nothing but the key file is left in its directory.
  EXPECT_EQ(::access((KeyFilePath() + ".tmp").c_str(), F_OK), -1);
}

TEST_F(FileKeyring, KeyFileParsing) {
  std::string path = KeyFilePath();
  struct Case { std::string text; bool ok; };
  // 62 and 66 digits are even counts on both sides of 64, so they would pass a check for whole
  // bytes alone. 63 digits and a "g" have the right length but a wrong digit. An empty file counts
  // as damaged, not as missing.
  for (const auto& c : std::vector<Case>{
           {std::string(64, 'A') + "\n", true},
           {"  \t" + std::string(32, 'B') + std::string(32, 'c') + "  \n\n", true},
           {std::string(62, 'a') + "\n", false},
           {std::string(66, 'a'), false},
           {std::string(63, 'a') + "g", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.text);
    WriteText(path, c.text, 0600);
    auto k = secrets::NewFileKeyring(path)->Key();
    EXPECT_EQ(bool(k), c.ok);
    if (!k) {
      EXPECT_EQ(k.error().Message(),
                "key file " + path +
                    " is not a 64 character hex key; restore it from a backup, or delete it "
                    "together with the vault to start fresh");
    }
    // A bad key file is never replaced by a fresh key.
    EXPECT_EQ(ReadText(path), c.text);
  }
}

// Processes making the first key at the same moment (a server and `quelt
// mcp` starting together) must all end up with the key that is on disk.
TEST_F(FileKeyring, ProcessesRacingToMakeTheKeyAllGetTheSameKey) {
  constexpr int kRounds = 15, kProcs = 6;
  for (int round = 0; round < kRounds; ++round) {
    // Each round uses a new directory, so the processes also race to create the directories above
    // the key file.
    std::string path = tmp / ("race" + std::to_string(round) + "/quelt/vault.key");
    // A starting gate: children block reading this pipe until its last write end is closed, then
    // all see end of file together. Each child must close its own copy of the write end, or none
    // would ever be released.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::pair<pid_t, int>> kids;
    for (int i = 0; i < kProcs; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child ends in _exit, so it runs neither the destructors nor the exit handlers it
      // inherited from the test program.
      if (pid == 0) {
        ::close(go[1]);
        ::close(out[0]);
        char b;
        (void)!::read(go[0], &b, 1);  // released when the parent closes its end
        auto k = secrets::NewFileKeyring(path)->Key();
        // An error is sent back as text in place of the key, so a failing child makes the
        // comparison in the parent fail and shows its reason.
        std::string res = k ? Hex(*k) : "error: " + k.error().Message();
        (void)!::write(out[1], res.data(), res.size());
        ::_exit(0);
      }
      ::close(out[1]);
      kids.emplace_back(pid, out[0]);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::set<std::string> keys;
    // Reading to end of file works because the parent has closed its copy of the write end; the
    // child's exit closes the last one. Waiting for the child afterwards leaves no zombie behind.
    for (auto [pid, fd] : kids) {
      std::string got;
      char buf[256];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      ::close(fd);
      int st = 0;
      ::waitpid(pid, &st, 0);
      keys.insert(got);
    }
    // One distinct answer means the processes agree; the comparison with the file then rules out
    // that they agree on an error or on a key that was not kept.
    ASSERT_EQ(keys.size(), 1u) << "round " << round << ": " << *keys.begin();
    EXPECT_EQ(ReadText(path), *keys.begin() + "\n");
  }
}

}  // namespace
}  // namespace quelt::testing
