// A configuration store over a throwaway global directory, with its vault
// key in a key file of its own.
#pragma once

#include <sys/stat.h>

#include <boost/json.hpp>

#include "config/store.h"
#include "secrets/keyring.h"
#include "secrets/vault.h"
#include "support/support.h"

namespace quelt::testing {

// SetUp makes only the keyring. The global directory and its vault come into being when a test
// calls Open, and calling it again gives a second store over the same files.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kr = secrets::NewFileKeyring(tmp / "keys/vault.key");
  }
  std::string Dir() const { return tmp / "global"; }
  std::string File(const std::string& name) const { return Dir() + "/" + name; }

  std::unique_ptr<config::Store> Open() {
    auto s = config::NewStore(Dir(), kr);
    EXPECT_TRUE(s) << s.error().Message();
    // A failed open is recorded without stopping the test and gives null, so check the pointer
    // before using it.
    return s ? std::move(*s) : nullptr;
  }

  // The vault document as stored, decrypted with the test key.
  boost::json::value VaultDoc() {
    // A vault object of its own reads what is on disk, whatever an open store still holds in
    // memory.
    secrets::Vault v(File("vault.json"), kr);
    boost::json::value doc;
    auto st = v.Load(doc);
    EXPECT_TRUE(st) << st.error().Message();
    return doc;
  }
  void SaveVaultDoc(const boost::json::value& doc) {
    secrets::Vault v(File("vault.json"), kr);
    ASSERT_TRUE(v.Save(doc));
  }

  static ino_t Inode(const std::string& path) {
    struct stat st;
    // 0 stands for a missing file.
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  // Tests that need several connections vary the port, since equal parameters mean the same
  // identity.
  static config::Connection Conn(const std::string& name, int port = 5432) {
    config::Connection c;
    c.Name = name;
    c.Host = "localhost";
    c.Port = port;
    c.Database = "app";
    c.User = "alice";
    return c;
  }

  TempDir tmp;
  std::shared_ptr<secrets::Keyring> kr;
};

}  // namespace quelt::testing
