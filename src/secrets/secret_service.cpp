// The Secret Service keyring, reached through the secret-tool command.
//
// secret-tool exits with status 1 both when no item matches (saying nothing)
// and when the lookup itself failed (no session bus, a time-out), in which
// case it explains on standard error. A lookup whose unlock prompt was
// dismissed, or whose collection stays locked, also ends with a silent
// status 1: the item is there, but its secret was not handed out. So a
// silent status 1 is "no key" only when a search, which lists items without
// unlocking them, finds none either. Taking a locked item for a missing key
// would make a fresh key and store it over the real one, and the vault
// sealed with the old key could never be opened again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <sodium.h>

#include "base/process.h"
#include "base/strings.h"
#include "secrets/internal.h"
#include "secrets/keyring.h"

namespace quelt::secrets {
namespace {

// secret-tool says nothing while the desktop shows its prompt to unlock the
// keyring or to create one, and that prompt may open behind other windows.
// A run still going after kPromptAfter is taken to wait for it, and the
// user is told where to look.
constexpr auto kPromptAfter = std::chrono::seconds(2);
constexpr const char* kWaitLine =
    "quelt: waiting for the desktop keyring (unlock or create it in the prompt)\u2026\n";

std::atomic<int> gWaiting{0};

// base::Run of secret-tool, with the notice above while it waits.
base::Result<base::RunResult> RunSecretTool(base::SpawnOptions o, const std::string& input = "") {
  std::mutex mu;  // guards done
  std::condition_variable cv;
  bool done = false;
  std::thread watch([&] {
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, kPromptAfter, [&] { return done; })) return;
    ++gWaiting;
    std::fputs(kWaitLine, stderr);
    std::fflush(stderr);
    cv.wait(lk, [&] { return done; });
    --gWaiting;
  });
  auto r = base::Run(std::move(o), input);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  watch.join();
  return r;
}

std::string Outcome(const base::RunResult& r) { return fmt::format("exit status {}", r.status); }

constexpr const char* kNotUnlocked =
    "secret service: the keyring that holds the vault key was not unlocked (its prompt was "
    "dismissed, or it stays locked); nothing was changed: unlock the keyring in its prompt or "
    "in the desktop's passwords and keys app, then try again";

class SecretServiceKeyring final : public Keyring {
 public:
  explicit SecretServiceKeyring(std::string service) : service_(std::move(service)) {}

  base::Result<VaultKey> Key() override {
    std::lock_guard lk(mu_);
    auto k = Read();
    if (!k) return std::unexpected(k.error());
    if (*k) return **k;
    if (auto st = Write(internal::KeyHex(internal::RandomKey())); !st)
      return std::unexpected(st.error());
    k = Read();
    if (!k) return std::unexpected(k.error());
    if (*k) return **k;
    return base::Fail("secret service: the vault key vanished right after being stored");
  }

  std::string Source() const override { return "secret-service:" + service_; }

  base::Result<std::optional<VaultKey>> StoredKey() override {
    std::lock_guard lk(mu_);
    return Read();
  }

 private:
  base::Result<std::optional<VaultKey>> Read() {
    base::SpawnOptions o;
    o.program = "secret-tool";
    o.args = {"lookup", "service", service_, "key", "vault"};
    auto r = RunSecretTool(o);
    if (!r) return base::Failf("secret service: read the vault key: {}: ", r.error().Message());
    std::string errText = base::Trim(r->err);
    if (r->status == 1 && errText.empty()) {
      auto stored = ItemStored();
      if (!stored) return std::unexpected(stored.error());
      if (*stored) return base::Fail(kNotUnlocked);
      return std::optional<VaultKey>();
    }
    if (r->status != 0)
      return base::Failf("secret service: read the vault key: {}: {}", Outcome(*r), errText);
    if (auto k = internal::DecodeKeyHex(r->out)) return std::optional<VaultKey>(*k);
    return base::Failf(
        "secret service: the {} item is not a 64 character hex key; delete it together with "
        "the vault to start fresh",
        service_);
  }

  // Whether the vault item exists, asked without unlocking anything: the
  // search lists the items of locked collections too (with a note on
  // standard error that their secrets stay locked), and exits 0 whether or
  // not anything matched.
  base::Result<bool> ItemStored() {
    base::SpawnOptions o;
    o.program = "secret-tool";
    o.args = {"search", "service", service_, "key", "vault"};
    auto r = RunSecretTool(o);
    if (!r) return base::Failf("secret service: look for the vault key: {}", r.error().Message());
    // The listing names each item on a line of its own ("[/path]"); of an
    // unlocked item it also holds the secret, which is not kept.
    bool listed = r->out.starts_with("[") || r->out.find("\n[") != std::string::npos;
    sodium_memzero(r->out.data(), r->out.size());
    if (r->status != 0 && !listed)
      return base::Failf("secret service: look for the vault key: {}: {}", Outcome(*r), base::Trim(r->err));
    return listed;
  }

  base::Status Write(const std::string& hex) {
    base::SpawnOptions o;
    o.program = "secret-tool";
    o.args = {"store", "--label=Quelt vault key", "service", service_, "key", "vault"};
    auto r = RunSecretTool(o, hex);
    if (!r) return base::Failf("secret service: store the vault key: {}: ", r.error().Message());
    if (r->status != 0)
      return base::Failf("secret service: store the vault key: {}: {}", Outcome(*r),
                         base::Trim(r->err));
    return {};
  }

  std::mutex mu_;
  std::string service_;
};

}  // namespace

bool WaitingForKeyring() { return gWaiting.load() > 0; }

namespace internal {
std::shared_ptr<Keyring> NewSecretServiceKeyring(std::string service) {
  return std::make_shared<SecretServiceKeyring>(std::move(service));
}
}  // namespace internal

std::shared_ptr<Keyring> OSKeyring() {
  if (base::LookPath("secret-tool").empty()) return nullptr;
  base::SpawnOptions o;
  o.program = "secret-tool";
  o.args = {"lookup", "service", kSecretService, "key", "availability-probe"};
  auto r = RunSecretTool(o);
  if (!r) return nullptr;
  // The service answered: with the (never stored) probe item, or silently
  // without it. Status 1 with an explanation is a failure to reach it.
  bool answered = r->status == 0 || (r->status == 1 && base::Trim(r->err).empty());
  if (!answered) return nullptr;
  return internal::NewSecretServiceKeyring(kSecretService);
}

}  // namespace quelt::secrets
