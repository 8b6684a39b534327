// One file holding a JSON document sealed with XChaCha20-Poly1305 under the
// keyring's key.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/json.hpp>

#include "base/error.h"
#include "secrets/keyring.h"

namespace quelt::secrets {

// Every failure to open an existing vault file carries this identity.
inline const base::Sentinel kErrVaultUndecryptable{"vault cannot be decrypted"};

class Vault {
 public:
  Vault(std::string path, std::shared_ptr<Keyring> kr);
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  const std::string& Path() const { return path_; }
  std::string KeySource() const { return kr_->Source(); }

  // Decodes the stored document into target. A missing file is success and
  // leaves target as it was. An existing file is opened only with a key that
  // is already stored; no key is made for it.
  base::Status Load(boost::json::value& target);
  // Seals doc and replaces the file whole (mode 0600, directory 0700). The
  // old file stays intact until the final rename.
  base::Status Save(const boost::json::value& doc);

 private:
  base::Error Undecryptable(const std::string& cause) const;
  // The key for this vault: the stored one when the file exists, else the
  // keyring's (which may make it).
  base::Result<VaultKey> KeyFor(bool fileExists);

  std::mutex mu_;
  std::string path_;
  std::shared_ptr<Keyring> kr_;
};

}  // namespace quelt::secrets
