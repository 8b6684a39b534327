// Update check: versions, the manifest, minisign verification, installing
// over an AppImage, and which dialogs a check shows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/app_config.h"
#include "core/update.h"
#include "support/support.h"

namespace quelt::desktop {
namespace {

using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;

// Drives the update code from version strings to a replaced file on disk. TestKey makes genuine
// minisign keys and signatures with libsodium, and FakeHttp serves a manifest and a package on
// loopback for Updater::Check and DownloadAndInstall. CheckRun swaps the hooks of RunUpdateCheck
// for canned lambdas, so the dialogs can be tested without a network. VerifyMinisign and
// DownloadAndInstall return something that is true on error, so EXPECT_FALSE marks success there.
// A TestKey has to exist before anything is signed, because its constructor initialises libsodium.
std::string B64(const std::string& bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length from libsodium counts the closing NUL. Three input bytes give a length of
  // 5, and this cut leaves the 4 characters of text.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A minisign key pair made for the test.
struct TestKey {
  unsigned char pk[32], sk[64];
  // Must stay eight bytes: the key line is 2 tag + 8 id + 32 key = 42 bytes, and the signature
  // line is 2 + 8 + 64 = 74.
  std::string id = "12345678";
  TestKey() {
    // sodium_init returns 1 when the library is already initialised and -1 on failure, so a second
    // TestKey in the same process still passes.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // Base64 is applied twice: once to the 42-byte key line, then to the whole two-line file text.
  // The hex in the comment line is the default id read back to front ('8' is 0x38) and does not
  // follow a change to id.
  std::string PublicFileB64() const {
    std::string line = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), 32);
    return B64("untrusted comment: minisign public key 3837363534333231\n" + B64(line) + "\n");
  }
  // Builds the four-line .minisig text with two signatures. The first covers the package or its
  // hash, the second ties the trusted comment to the first, so neither can be swapped alone.
  std::string Sign(const std::string& data, bool hashed = true, const std::string& trusted = "timestamp:1") const {
    std::string msg = data;
    // The prehashed form signs the 64-byte BLAKE2b digest and is tagged "ED"; the other form signs
    // the data itself and is tagged "Ed". Tag and signed message have to change together.
    if (hashed) {
      unsigned char h[64];
      crypto_generichash(h, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      msg.assign(reinterpret_cast<char*>(h), 64);
    }
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    std::string sigs(reinterpret_cast<char*>(sig), 64);
    // Only the 64 raw signature bytes and the comment text are covered, without the tag, the id or
    // the "trusted comment: " prefix. Adding any of them here would make every signature fail
    // verification.
    std::string gmsg = sigs + trusted;
    unsigned char g[64];
    crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(gmsg.data()), gmsg.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + B64((hashed ? "ED" : "Ed") + id + sigs) +
           "\ntrusted comment: " + trusted + "\n" + B64(std::string(reinterpret_cast<char*>(g), 64)) + "\n";
  }
};

// Semantic versioning order: a pre-release sorts below its release, beta.2 below beta.10 because
// numbers compare as numbers, and a numeric identifier below an alphabetic one. Build metadata
// does not count, and a leading v is accepted.
TEST(UpdateVersions, Compare) {
  struct Case {
    const char *a, *b;
    std::optional<int> want;
  } cases[] = {
      {"0.20.0", "0.20.0", 0}, {"v0.21.0", "0.20.0", 1}, {"0.20.1", "0.20.0", 1}, {"0.9.0", "0.20.0", -1},
      {"1.0.0", "0.99.99", 1}, {"0.21.0-beta.1", "0.21.0", -1}, {"0.21.0-beta.2", "0.21.0-beta.10", -1},
      {"0.21.0-alpha", "0.21.0-beta", -1}, {"0.21.0-1", "0.21.0-alpha", -1}, {"0.20.0+build7", "0.20.0", 0},
      {"0.20", "0.20.0", std::nullopt}, {"x", "0.20.0", std::nullopt}, {"0.20.0-", "0.20.0", std::nullopt},
  };
  // The optionals are compared whole, so an unreadable version (nullopt) cannot pass as equal (0).
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The platform entry matters only for a newer version: 0.20.0 without platforms is up to date,
// while 0.21.0 without them is a failed check.
TEST(UpdateManifest, Outcomes) {
  auto m = ParseManifest(R"({"version":"0.21.0","notes":"n","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})", "0.20.0");
  ASSERT_TRUE(std::holds_alternative<UpdateInfo>(m));
  EXPECT_EQ(std::get<UpdateInfo>(m).version, "0.21.0");
  EXPECT_EQ(std::get<UpdateInfo>(m).notes, "n");
  EXPECT_EQ(std::get<UpdateInfo>(m).url, "https://h/p");
  EXPECT_TRUE(std::holds_alternative<UpToDate>(ParseManifest(R"({"version":"0.20.0"})", "0.20.0")));
  EXPECT_TRUE(std::holds_alternative<UpToDate>(ParseManifest(R"({"version":"v0.19.9"})", "0.20.0")));
  // In order: no text, not an object, a version that is not text, one that does not parse, no
  // platforms, and a platform entry without a signature.
  for (const char* bad : {"", "[]", R"({"version":1})", R"({"version":"soon"})", R"({"version":"0.21.0"})",
                          R"({"version":"0.21.0","platforms":{"linux-x86_64":{"url":"https://h"}}})"})
    EXPECT_TRUE(std::holds_alternative<CheckFailed>(ParseManifest(bad, "0.20.0"))) << bad;
}

TEST(UpdateSignature, VerificationTable) {
  TestKey key, other;
  auto pk = ParsePublicKey(key.PublicFileB64());
  ASSERT_TRUE(pk);
  std::string data = "the package bytes";
  EXPECT_FALSE(VerifyMinisign(*pk, key.Sign(data, true), data));
  EXPECT_FALSE(VerifyMinisign(*pk, key.Sign(data, false), data));
  EXPECT_FALSE(VerifyMinisign(*pk, B64(key.Sign(data)), data));  // base64 of the .minisig
  EXPECT_TRUE(VerifyMinisign(*pk, key.Sign(data), data + "!"));   // tampered package
  // Another key with the same id: the signature does not verify.
  other.id = key.id;
  EXPECT_TRUE(VerifyMinisign(*pk, other.Sign(data), data));
  // Another key id.
  other.id = "87654321";
  EXPECT_TRUE(VerifyMinisign(*pk, other.Sign(data), data));
  // A trusted comment changed after signing.
  std::string sig = key.Sign(data);
  std::string forged = sig;
  // The package signature stays valid here, so only the second signature, over the trusted
  // comment, can expose the change.
  forged.replace(forged.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_TRUE(VerifyMinisign(*pk, forged, data));
  EXPECT_TRUE(VerifyMinisign(*pk, "garbage", data));
  EXPECT_TRUE(VerifyMinisign(*pk, "", data));
  EXPECT_FALSE(ParsePublicKey("not a key"));
  // 2 + 8 + 32 gives the right 42 bytes, so it is the tag "Xd" in place of "Ed" that is put to the
  // test.
  EXPECT_FALSE(ParsePublicKey(B64("untrusted comment: x\n" + B64("Xd12345678" + std::string(32, 'k')) + "\n")));
}

// A loopback HTTP server answering GET path -> body (404 otherwise).
class FakeHttp {
 public:
  explicit FakeHttp(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back. Test runs in parallel therefore do not collide.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    // Started last, since Serve uses fd_ and routes_ at once. The socket already listens, so a
    // client that connects before the first accept waits in the backlog.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHttp() {
    // The shutdown makes the blocked accept fail, which ends Serve and lets the join return.
    // Without the join, destroying a running std::thread would terminate the process.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Serve() {
    while (true) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The request head may arrive in pieces, so reading goes on until the blank line that ends
      // it, or until the peer closes.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // For "GET /pkg HTTP/1.1" the path starts at index 4 and the next space is at 8, which
      // leaves "/pkg".
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      auto it = routes_.find(path);
      std::string body = it == routes_.end() ? "missing" : it->second;
      std::string resp = std::string("HTTP/1.1 ") + (it == routes_.end() ? "404 Not Found" : "200 OK") +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }
  // Filled before the thread starts and only read afterwards, so it needs no lock.
  std::map<std::string, std::string> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Updater, BuildRefusesPlainHttpAndBadKeys) {
  TestKey key;
  auto bad = [](Updater::Settings s) { return std::holds_alternative<std::string>(Updater::Build(std::move(s))); };
  // The fourth setting is left out here. The install test below passes true for it, and its plain
  // http endpoint is accepted.
  EXPECT_TRUE(bad({"http://example.com/updates/latest.json", key.PublicFileB64(), "0.20.0"}));
  EXPECT_TRUE(bad({"https://example.com/u.json", "", "0.20.0"}));
  EXPECT_TRUE(bad({"https://example.com/u.json", "bm90IGEga2V5", "0.20.0"}));
  EXPECT_TRUE(bad({"", key.PublicFileB64(), "0.20.0"}));
  EXPECT_FALSE(bad({"https://example.com/u.json", key.PublicFileB64(), "0.20.0"}));
}

TEST(Updater, CheckAndInstallVerifyBeforeReplacing) {
  TestKey key;
  std::string package = "#!/bin/sh\necho new version\n";
  std::string goodSig = key.Sign(package);
  std::string badSig = key.Sign("something else");
  // The package server has to run first, because its port becomes part of the manifest text. The
  // manifest in turn needs a server of its own, as routes are fixed at construction.
  FakeHttp http({{"/pkg", package}});
  std::string manifest = R"({"version":"0.21.0","notes":"","platforms":{"linux-x86_64":{"url":")" +
                         http.Url("/pkg") + R"(","signature":"x"}}})";
  FakeHttp meta({{"/updates/latest.json", manifest}});
  auto built = Updater::Build({meta.Url("/updates/latest.json"), key.PublicFileB64(), "0.20.0", true});
  ASSERT_TRUE(std::holds_alternative<Updater>(built));
  const Updater& up = std::get<Updater>(built);
  auto outcome = up.Check();
  // The manifest's signature is just "x" and the check still succeeds: signatures are judged at
  // install time. That is why the test can put its own into info.
  ASSERT_TRUE(std::holds_alternative<UpdateInfo>(outcome));
  UpdateInfo info = std::get<UpdateInfo>(outcome);

  TempDir t;
  std::string target = t / "Quelt.AppImage";
  WriteText(target, "old", 0755);
  // A genuine signature by the right key, but over other bytes. The target still reading "old"
  // shows that verification comes before replacement.
  info.signature = badSig;
  EXPECT_TRUE(up.DownloadAndInstall(info, target));
  EXPECT_EQ(ReadText(target), "old");
  info.signature = goodSig;
  EXPECT_FALSE(up.DownloadAndInstall(info, target));
  EXPECT_EQ(ReadText(target), package);
  struct stat st {};
  stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // No temporary file is left behind.
  EXPECT_EQ(system(("test $(ls -A '" + t.path() + "' | wc -l) -eq 1").c_str()), 0);

  // The signature is still the good one, so this error comes from the 404 answer.
  info.url = http.Url("/absent");
  EXPECT_TRUE(up.DownloadAndInstall(info, target));
  EXPECT_TRUE(std::holds_alternative<CheckFailed>(
      std::get<Updater>(Updater::Build({http.Url("/nothing"), key.PublicFileB64(), "0.20.0", true})).Check()));
}

// Runs one check with canned outcomes and records what the user saw.
struct CheckRun {
  std::vector<Dialog> shown;
  // accept is the answer given to every dialog; the other two record which hooks ran. Nothing
  // resets them, so each check needs a fresh CheckRun.
  bool accept = false, restarted = false, installed = false;
  std::string opened;
  // An empty installError stands for a successful install. The hooks capture the arguments and
  // locals by reference, so they are valid only while Go runs.
  std::vector<Dialog> Go(bool manual, std::variant<std::monostate, CheckOutcome> outcome,
                         std::optional<std::string> appimage, std::optional<std::string> installError = {},
                         bool buildFails = false) {
    TestKey key;
    UpdateHooks h;
    h.build_updater = [&]() -> std::variant<Updater, std::string> {
      if (buildFails) return std::string("no key");
      // A real Updater is needed only to satisfy the hook's type; check and install are replaced
      // below, so the endpoint is not contacted.
      return Updater::Build({"https://example.com/u.json", key.PublicFileB64(), "0.20.0"});
    };
    h.check = [&](const Updater&) { return std::get<CheckOutcome>(outcome); };
    h.install = [&](const Updater&, const UpdateInfo&) {
      installed = true;
      return installError;
    };
    h.show = [&](const Dialog& d) {
      shown.push_back(d);
      return accept;
    };
    h.open_download_page = [&](const std::string& u) { opened = u; };
    h.restart = [&] { restarted = true; };
    // nullopt leads to the download page, whereas a set value, even an empty one, leads to
    // installing.
    h.appimage = [&] { return appimage; };
    h.download_page = "https://example.com";
    RunUpdateCheck(manual, h);
    return shown;
  }
};

TEST(UpdateCheck, SilentAndManualOutcomes) {
  UpdateInfo found{"0.21.0", "", "https://h/p", "s"};
  for (bool manual : {false, true}) {
    CheckRun r1;
    auto d = r1.Go(manual, CheckOutcome{UpToDate{}}, std::nullopt);
    ASSERT_EQ(d.size(), manual ? 1u : 0u);
    if (manual) { EXPECT_EQ(d[0].message, "Quelt is up to date."); }
    CheckRun r2;
    d = r2.Go(manual, CheckOutcome{CheckFailed{"offline"}}, std::nullopt);
    ASSERT_EQ(d.size(), manual ? 1u : 0u);
    if (manual) { EXPECT_EQ(d[0].message, "Could not check for updates: offline"); }
    CheckRun r3;
    // The canned outcome says up to date, so seeing the "no key" message proves that a failed
    // build ends the run before the check result is used.
    d = r3.Go(manual, CheckOutcome{UpToDate{}}, std::nullopt, {}, true);
    ASSERT_EQ(d.size(), manual ? 1u : 0u);
    if (manual) { EXPECT_EQ(d[0].message, "Updates are not available in this build: no key"); }
    // A found update is shown either way.
    CheckRun r4;
    d = r4.Go(manual, CheckOutcome{found}, std::nullopt);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].title, "Update available");
    EXPECT_EQ(d[0].accept, "Open download page");
    EXPECT_EQ(r4.opened, "");
  }
  CheckRun open;
  open.accept = true;
  open.Go(false, CheckOutcome{found}, std::nullopt);
  EXPECT_EQ(open.opened, "https://example.com");

  // An AppImage, even with an empty APPIMAGE: install and restart.
  CheckRun inst;
  inst.accept = true;
  auto d = inst.Go(false, CheckOutcome{found}, std::string(""));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].message, "Quelt 0.21.0 is available. Install it now and restart?");
  EXPECT_EQ(d[0].accept, "Install and restart");
  EXPECT_TRUE(inst.installed && inst.restarted);
  CheckRun later;
  later.Go(true, CheckOutcome{found}, std::string("/a.AppImage"));
  EXPECT_FALSE(later.installed || later.restarted);
  // A failed install is shown after a silent check too, and nothing restarts.
  CheckRun failed;
  failed.accept = true;
  d = failed.Go(false, CheckOutcome{found}, std::string("/a.AppImage"), std::string("bad signature"));
  // The offer comes first and the failure second, so d[1] is the error.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].title, "Update failed");
  EXPECT_EQ(d[1].message, "The update could not be installed: bad signature");
  EXPECT_FALSE(failed.restarted);
}

TEST(Updater, BuildSettingsAreUsable) {
  const auto& u = CurrentAppContext().updater;
  EXPECT_TRUE(u.endpoint.starts_with("https://")) << u.endpoint;
  EXPECT_TRUE(u.endpoint.ends_with("/updates/latest.json")) << u.endpoint;
  EXPECT_TRUE(u.download_page.starts_with("https://")) << u.download_page;
  // A 56-byte comment line, the 56-character key line and a newline make 113 bytes, which encode
  // to 152 characters.
  EXPECT_EQ(u.public_key.size(), 152u);
  EXPECT_TRUE(ParsePublicKey(u.public_key));
  EXPECT_TRUE(std::holds_alternative<Updater>(Updater::Build({u.endpoint, u.public_key, "0.20.0"})));
}

TEST(UpdateCheck, InstallMessageNotes) {
  EXPECT_EQ(InstallMessage("1.0.0", " \n\t "), "Quelt 1.0.0 is available. Install it now and restart?");
  // Blank notes are dropped, but others are kept untrimmed between two blank-line breaks: 2 + 1
  // newlines before "- fix" and 2 + 2 after it.
  EXPECT_EQ(InstallMessage("1.0.0", "\n- fix\n\n"),
            "Quelt 1.0.0 is available.\n\n\n- fix\n\n\n\nInstall it now and restart?");
}

}  // namespace
}  // namespace quelt::desktop
