// Where the vault key lives: the desktop Secret Service (through the
// secret-tool command) or a key file. One 32-byte key per user.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace quelt::secrets {

using VaultKey = std::array<unsigned char, 32>;

// The Secret Service attribute value that finds our key. It must never
// change: it is how a stored key is found again.
inline constexpr const char* kSecretService = "dev.quelt.workbench";

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The key; made and stored on first use, read back after storing so that
  // two processes racing to make it end up using the same one.
  virtual base::Result<VaultKey> Key() = 0;
  // "file:<path>" or "secret-service:<service>".
  virtual std::string Source() const = 0;
  // Source() when it is known without asking anything, so without waiting
  // for the desktop keyring: nullopt while the default keyring has not yet
  // chosen where the key lives.
  virtual std::optional<std::string> KnownSource() const { return Source(); }
  // The stored key without ever making one: nullopt when none is stored.
  // A vault that already exists opens only with a stored key; a freshly
  // made key could never open it.
  virtual base::Result<std::optional<VaultKey>> StoredKey() = 0;
};

// The keyring for this user: the Secret Service when it answers, unless
// QUELT_KEYRING is exactly "file"; else vault.key in the directory "quelt"
// of the user configuration directory. Whether the Secret Service answers
// is asked when the keyring is first used, not here (unless there is no
// user configuration directory, when the answer decides the error). The
// key it hands out once is kept for the life of the process.
base::Result<std::shared_ptr<Keyring>> DefaultKeyring();

// The Secret Service keyring when secret-tool is on PATH and the service
// answers the availability probe; nullptr otherwise.
std::shared_ptr<Keyring> OSKeyring();

// Whether a call to the Secret Service has gone on for more than two
// seconds and still waits: most likely for the user to unlock or create
// the desktop keyring in its prompt. Such a wait is also told on standard
// error, once, when it begins.
bool WaitingForKeyring();

// A keyring over one key file (64 hex characters and a newline, mode 0600).
std::shared_ptr<Keyring> NewFileKeyring(std::string path);

// The key file's text as a key: white space around it is ignored, hex digits
// of either case are accepted, exactly 32 bytes are required.
base::Result<VaultKey> ParseKey(const std::string& text, const std::string& path);

}  // namespace quelt::secrets
