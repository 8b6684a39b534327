// Helpers shared by the keyrings and the vault; not part of the package's
// surface.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "secrets/keyring.h"

namespace quelt::secrets::internal {

// libsodium is initialised once per process before any use.
void EnsureSodium();

VaultKey RandomKey();
// 64 lower-case hex characters.
std::string KeyHex(const VaultKey& k);
// Exactly 32 bytes of hex (either case) after trimming white space.
std::optional<VaultKey> DecodeKeyHex(const std::string& text);

std::shared_ptr<Keyring> NewSecretServiceKeyring(std::string service);

}  // namespace quelt::secrets::internal
