/*
 * Turns a JSON document into an encrypted envelope on disk and back again. Save formats the
 * document, gets a key through KeyFor, seals the text under a fresh nonce and writes nonce and
 * ciphertext as base64 members of a JSON object. Load walks the same path backwards, checking each
 * layer before it uses the next. Both hold mu_ from start to finish, so a load and a save through
 * one Vault never overlap, and both initialise libsodium before using it.
 */
#include "secrets/vault.h"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

#include <sodium.h>

#include "base/files.h"
#include "base/jsonfmt.h"
#include "base/quote.h"
#include "secrets/internal.h"

namespace quelt::secrets {
namespace {

namespace json = boost::json;

// Stored in each envelope and compared exactly by Load, so a changed spelling here would make
// existing files count as an unknown cipher.
constexpr const char* kCipher = "xchacha20poly1305";
// Additional data bound into every seal. Changing it makes every stored
// vault unreadable, so it is fixed for all versions.
constexpr std::string_view kAdditionalData = "quelt-vault-v1";
static_assert(kAdditionalData.size() == 14);
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16);

std::string ToBase64(const unsigned char* p, size_t n) {
  // The length libsodium gives includes a terminating NUL: 24 nonce bytes need 33 characters here
  // and leave 32 after the resize.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<unsigned char>> FromBase64(std::string_view s) {
  // Room for the largest possible result, rounded up: 32 characters give 27 bytes of space, of
  // which a nonce fills 24.
  std::vector<unsigned char> out(s.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer, libsodium stops at the first foreign character and still reports success,
  // so end must also have reached the end of the text. Line breaks are skipped.
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != s.data() + s.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The string member of the envelope, or an error text.
std::optional<std::string> Text(const json::object& o, const char* key, std::string& why) {
  const json::value* v = o.if_contains(key);
  // A missing or null member reads as empty text and is caught later, by the cipher comparison or
  // the length checks in Load.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) {
    why = fmt::format("envelope field {} is not a string", key);
    return std::nullopt;
  }
  return std::string(v->get_string());
}

}  // namespace

Vault::Vault(std::string path, std::shared_ptr<Keyring> kr)
    : path_(std::move(path)), kr_(std::move(kr)) {}

base::Error Vault::Undecryptable(const std::string& cause) const {
  return base::Error::WithKind(
      kErrVaultUndecryptable,
      fmt::format("{}: {} cannot be opened with the key from {} ({}); if the key file was "
                  "replaced, restore it, or delete the vault to start fresh",
                  kErrVaultUndecryptable.text, path_, kr_->Source(), cause));
}

base::Result<VaultKey> Vault::KeyFor(bool fileExists) {
  if (!fileExists) return kr_->Key();
  // The vault was sealed with a key that should be stored already. A new
  // key could never open it, and saving under one would lose it for good.
  auto k = kr_->StoredKey();
  if (!k) return std::unexpected(k.error());
  if (!*k)
    return std::unexpected(Undecryptable(
        "no key is stored there, and a new one is not made while the vault file exists"));
  return **k;
}

base::Status Vault::Save(const json::value& doc) {
  std::lock_guard lk(mu_);
  internal::EnsureSodium();
  std::string plain = base::FormatJSON(doc);

  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link counts as an existing vault. An
  // error other than ENOENT stops the save, because taking it for a missing file could lead to a
  // new key being made.
  bool exists = ::lstat(path_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return base::FailErrno("stat " + path_, errno);
  auto key = KeyFor(exists);
  if (!key) return std::unexpected(key.error());

  // A nonce must not repeat under one key; 24 random bytes make that practically impossible
  // without keeping a counter.
  unsigned char nonce[kNonceBytes];
  randombytes_buf(nonce, sizeof nonce);
  // The tag is appended to the ciphertext, so 100 bytes of text become 116.
  std::vector<unsigned char> sealed(plain.size() + kTagBytes);
  unsigned long long sealedLen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          sealed.data(), &sealedLen, reinterpret_cast<const unsigned char*>(plain.data()),
          plain.size(), reinterpret_cast<const unsigned char*>(kAdditionalData.data()),
          kAdditionalData.size(), nullptr, nonce, key->data()) != 0)
    return base::Fail("seal vault: encryption failed");
  sodium_memzero(plain.data(), plain.size());

  json::object env;
  env["version"] = 1;
  env["cipher"] = kCipher;
  env["kdf"] = "none";
  env["keySource"] = "file";
  env["nonce"] = ToBase64(nonce, sizeof nonce);
  env["data"] = ToBase64(sealed.data(), static_cast<size_t>(sealedLen));
  std::string text = base::FormatJSON(env, {.indent = 2}) + "\n";

  if (auto s = base::MakeDirs(base::DirOf(path_), 0700); !s) return s;
  return base::WriteFileAtomic(path_, text, 0600);
}

base::Status Vault::Load(json::value& target) {
  std::lock_guard lk(mu_);
  internal::EnsureSodium();
  int err = 0;
  auto text = base::ReadFile(path_, &err);
  if (!text) {
    if (err == ENOENT) return {};
    return std::unexpected(text.error());
  }

  boost::system::error_code ec;
  json::value env = json::parse(*text, ec);
  if (ec) return std::unexpected(Undecryptable(ec.message()));
  if (!env.is_object()) return std::unexpected(Undecryptable("the envelope is not a JSON object"));
  const auto& o = env.get_object();
  std::string why;
  auto cipher = Text(o, "cipher", why);
  // Each lookup runs only if the one before succeeded, so why describes the first bad member.
  auto nonceText = cipher ? Text(o, "nonce", why) : std::nullopt;
  auto dataText = nonceText ? Text(o, "data", why) : std::nullopt;
  if (!dataText) return std::unexpected(Undecryptable(why));
  if (*cipher != kCipher)
    return std::unexpected(Undecryptable(fmt::format("unknown cipher {}", base::Quote(*cipher))));
  auto nonce = FromBase64(*nonceText);
  if (!nonce) return std::unexpected(Undecryptable("nonce: illegal base64 data"));
  auto data = FromBase64(*dataText);
  if (!data) return std::unexpected(Undecryptable("data: illegal base64 data"));

  auto key = KeyFor(true);
  if (!key) return std::unexpected(key.error());

  // The decrypt call takes a bare nonce pointer and reads 24 bytes from it, whatever the vector
  // holds.
  if (nonce->size() != kNonceBytes)
    return std::unexpected(
        Undecryptable(fmt::format("nonce is {} bytes, not {}", nonce->size(), kNonceBytes)));
  // Without this check the unsigned subtraction below would wrap round for data shorter than a
  // tag.
  if (data->size() < kTagBytes)
    return std::unexpected(Undecryptable("message authentication failed"));
  std::string plain(data->size() - kTagBytes, '\0');
  unsigned long long plainLen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plainLen, nullptr, data->data(),
          data->size(), reinterpret_cast<const unsigned char*>(kAdditionalData.data()),
          kAdditionalData.size(), nonce->data(), key->data()) != 0)
    return std::unexpected(Undecryptable("message authentication failed"));
  plain.resize(static_cast<size_t>(plainLen));

  json::value doc = json::parse(plain, ec);
  // Wiped before the parse result is looked at, so the error path leaves no plaintext in this
  // buffer either.
  sodium_memzero(plain.data(), plain.size());
  if (ec) return base::Failf("decode vault document: {}", ec.message());
  target = std::move(doc);
  return {};
}

}  // namespace quelt::secrets
