#include "secrets/keyring.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <sodium.h>

#include "base/files.h"
#include "base/strings.h"
#include "secrets/internal.h"

namespace quelt::secrets {
namespace internal {

void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing is safe
  });
}

VaultKey RandomKey() {
  EnsureSodium();
  VaultKey k;
  randombytes_buf(k.data(), k.size());
  return k;
}

std::string KeyHex(const VaultKey& k) {
  std::string out(k.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), k.data(), k.size());
  out.pop_back();
  return out;
}

std::optional<VaultKey> DecodeKeyHex(const std::string& text) {
  std::string t = base::Trim(text);
  if (t.size() != 64) return std::nullopt;
  EnsureSodium();
  VaultKey k;
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(k.data(), k.size(), t.data(), t.size(), nullptr, &len, &end) != 0 ||
      len != k.size() || end != t.data() + t.size())
    return std::nullopt;
  return k;
}

}  // namespace internal

base::Result<VaultKey> ParseKey(const std::string& text, const std::string& path) {
  if (auto k = internal::DecodeKeyHex(text)) return *k;
  return base::Failf(
      "key file {} is not a 64 character hex key; restore it from a backup, or delete it "
      "together with the vault to start fresh",
      path);
}

namespace {

// The default keyring, chosen when it is first used: asking the Secret
// Service whether it answers runs secret-tool, which costs more than the
// rest of start-up, and many runs never need a secret. Once a key has come
// back it is kept for the life of the process: with the Secret Service
// every ask is a secret-tool run, which may wait seconds (a slow or remote
// keyring, a prompt), and the key never changes once it is stored. Asks
// that come while one runs wait for it and take its answer, so the
// keyring is asked once, not once per caller.
class ChosenOnUseKeyring final : public Keyring {
 public:
  explicit ChosenOnUseKeyring(std::string keyFile) : keyFile_(std::move(keyFile)) {}
  ~ChosenOnUseKeyring() override {
    if (cached_) sodium_memzero(cached_->data(), cached_->size());
  }

  base::Result<VaultKey> Key() override {
    std::lock_guard lk(askMu_);
    if (cached_) return *cached_;
    auto k = Chosen().Key();
    if (k) cached_ = *k;
    return k;
  }
  std::string Source() const override { return Chosen().Source(); }
  std::optional<std::string> KnownSource() const override {
    if (const Keyring* k = chosen_.load(std::memory_order_acquire)) return k->Source();
    return std::nullopt;
  }
  base::Result<std::optional<VaultKey>> StoredKey() override {
    std::lock_guard lk(askMu_);
    if (cached_) return std::optional<VaultKey>(*cached_);
    auto k = Chosen().StoredKey();
    if (k && *k) cached_ = **k;
    return k;
  }

 private:
  Keyring& Chosen() const {
    std::call_once(once_, [this] {
      real_ = OSKeyring();
      if (!real_) real_ = NewFileKeyring(keyFile_);
      chosen_.store(real_.get(), std::memory_order_release);
    });
    return *real_;
  }

  std::string keyFile_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<Keyring> real_;
  mutable std::atomic<const Keyring*> chosen_{nullptr};  // real_, once the choice is made
  std::mutex askMu_;                                     // guards cached_; held while asking
  std::optional<VaultKey> cached_;
};

}  // namespace

base::Result<std::shared_ptr<Keyring>> DefaultKeyring() {
  const char* choice = std::getenv("QUELT_KEYRING");
  bool fileOnly = choice && std::string(choice) == "file";
  auto dir = base::UserConfigDir();
  if (!dir) {
    // Without a place for a key file only the Secret Service can serve, so
    // whether it answers decides now.
    if (!fileOnly)
      if (auto kr = OSKeyring()) return kr;
    return base::Wrap("resolve the key file dir", dir.error());
  }
  std::string keyFile = *dir + "/quelt/vault.key";
  if (fileOnly) return NewFileKeyring(keyFile);
  return std::shared_ptr<Keyring>(std::make_shared<ChosenOnUseKeyring>(std::move(keyFile)));
}

}  // namespace quelt::secrets
