/*
 * Saves a document to an encrypted vault file, loads it back, and then disturbs the file, the key
 * or the keyring to see what Load and Save report. The vault asks its keyring for the key when it
 * needs it, so a test can remove or replace the key between two calls on the same objects.
 * Failures fall into two groups: a vault that does not open with the key at hand carries
 * kErrVaultUndecryptable, while trouble in getting the key keeps the keyring's own error. In both,
 * the vault file must stay byte for byte as it was.
 */
#include <sys/stat.h>

#include <boost/json.hpp>

#include "fixture.h"
#include "secrets/keyring.h"
#include "secrets/vault.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

class VaultTest : public SecretsTest {
 protected:
  // The base class has to go first: it moves HOME and PATH into the temporary directory and clears
  // the FAKE_ variables before a keyring is built.
  void SetUp() override {
    SecretsTest::SetUp();
    kr_ = secrets::NewFileKeyring(KeyFilePath());
    vault_ = std::make_unique<secrets::Vault>(VaultPath(), kr_);
  }
  std::string VaultPath() const { return tmp / "global/vault.json"; }
  // Reads the file anew and returns a copy, so editing the result changes nothing on disk until
  // WriteEnvelope is called.
  json::object Envelope() const { return json::parse(ReadText(VaultPath())).as_object(); }
  void WriteEnvelope(const json::object& env) {
    WriteText(VaultPath(), json::serialize(env), 0600);
  }

  std::shared_ptr<secrets::Keyring> kr_;
  std::unique_ptr<secrets::Vault> vault_;
  const json::value doc_ = json::parse(
      R"({"connections":[{"id":"abc","password":"s3cret \u00e9"}],"anthropicApiKey":"sk-1"})");
};

TEST_F(VaultTest, SaveThenLoadGivesTheSameDocumentInTheExactEnvelope) {
  ASSERT_TRUE(vault_->Save(doc_));
  json::value back;
  auto st = vault_->Load(back);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(back, doc_);

  std::string text = ReadText(VaultPath());
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  auto env = Envelope();
  // A Boost.JSON object keeps its members in the order they were parsed, so this compares the
  // order in the file as well as the names.
  std::vector<std::string> keys;
  for (const auto& kv : env) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "cipher", "kdf", "keySource", "nonce", "data"}));
  EXPECT_EQ(env["version"], 1);
  EXPECT_EQ(env["cipher"], "xchacha20poly1305");
  EXPECT_EQ(env["kdf"], "none");
  EXPECT_EQ(env["keySource"], "file");
  EXPECT_EQ(env["nonce"].as_string().size(), 32u);  // 24 bytes in padded base64
  // Two-space indentation and a final newline.
  EXPECT_EQ(text.substr(0, 16), "{\n  \"version\": 1");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text[text.size() - 2], '}');

  struct stat sb;
  ASSERT_EQ(::stat(VaultPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "global").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(vault_->KeySource(), "file:" + KeyFilePath());
}

// Document and key are the same in both saves, so the nonce alone can make the data differ. Using
// a nonce twice under one key would break the secrecy that XChaCha20-Poly1305 gives.
TEST_F(VaultTest, EverySaveUsesAFreshNonce) {
  ASSERT_TRUE(vault_->Save(doc_));
  auto first = Envelope();
  ASSERT_TRUE(vault_->Save(doc_));
  auto second = Envelope();
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_NE(first["data"], second["data"]);
}

TEST_F(VaultTest, MissingFileLoadsAsSuccessAndLeavesTheTarget) {
  // The target starts with content of its own, since an empty one could not show whether Load had
  // overwritten it.
  json::value target = json::parse(R"({"keep":true})");
  ASSERT_TRUE(vault_->Load(target));
  EXPECT_EQ(target, json::parse(R"({"keep":true})"));
  // Merely loading makes no key.
  EXPECT_NE(::access(KeyFilePath().c_str(), F_OK), 0);
}

// The data is left as sealed while three descriptive fields change. That it still opens shows that
// these fields are not covered by the authentication tag.
TEST_F(VaultTest, OtherVersionsOpenAndOnlyTheCipherIsChecked) {
  ASSERT_TRUE(vault_->Save(doc_));
  auto env = Envelope();
  env["version"] = 2;
  env["kdf"] = "argon2id";
  env["keySource"] = "secret-service";
  WriteEnvelope(env);
  json::value back;
  ASSERT_TRUE(vault_->Load(back));
  EXPECT_EQ(back, doc_);
}

TEST_F(VaultTest, DamagedOrForeignVaultsAreUndecryptableAndNeverRewritten) {
  ASSERT_TRUE(vault_->Save(doc_));
  // Sealed with the key that exists in the first round. Later rounds save with a new key, because
  // the key file is deleted at the end of each, so the flipped row must stay first for the changed
  // character alone to cause its failure.
  const auto good = Envelope();
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string cause;  // expected inside the message
  };
  // key and v are copied into the returned function because they end with this call; good is held
  // by reference and outlives the cases.
  auto edit = [&](const char* key, json::value v) {
    return [&, key, v] {
      auto env = good;
      env[key] = v;
      WriteEnvelope(env);
    };
  };
  std::string data(good.at("data").as_string());
  std::string flipped = data;
  // Swapping one base64 letter for another keeps the text decodable and its length unchanged, so
  // the authentication check is what has to catch it.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  // "AAAA" decodes to 3 bytes, fewer than the 16 of a Poly1305 tag. The 32 characters of the short
  // nonce decode to 24 bytes less one for the padding sign, which gives 23.
  const std::vector<Case> cases = {
      {"flipped ciphertext byte", edit("data", json::value(flipped)), "message authentication failed"},
      {"truncated data", edit("data", json::value("AAAA")), "message authentication failed"},
      {"other cipher", edit("cipher", json::value("aes-256-gcm")), "unknown cipher \"aes-256-gcm\""},
      {"23-byte nonce", edit("nonce", json::value(std::string(28, 'A') + "AAA=")), "nonce is 23 bytes"},
      {"nonce not base64", edit("nonce", json::value("***")), "nonce"},
      {"not JSON", [&] { WriteText(VaultPath(), "{\"version\": 1, trunc", 0600); }, ""},
      {"sealed with another key",
       [&] { WriteText(KeyFilePath(), std::string(64, '7') + "\n", 0600); }, "message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(vault_->Save(doc_));
    c.damage();
    // Taken after the damage, so the later comparison shows that Load neither repairs nor rewrites
    // a file it cannot open.
    std::string before = ReadText(VaultPath());
    json::value target = json::parse("[1]");
    auto st = vault_->Load(target);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(secrets::kErrVaultUndecryptable));
    const std::string& msg = st.error().Message();
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(msg.rfind("vault cannot be decrypted: " + VaultPath() +
                            " cannot be opened with the key from file:" + KeyFilePath() + " (",
                        0),
              0u)
        << msg;
    EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
    EXPECT_NE(msg.find("); if the key file was replaced, restore it, or delete the vault to start "
                       "fresh"),
              std::string::npos);
    EXPECT_EQ(target, json::parse("[1]"));
    EXPECT_EQ(ReadText(VaultPath()), before);
    // Undo the key swap of the last case for the next round.
    ::unlink(KeyFilePath().c_str());
    ::unlink(VaultPath().c_str());
  }
}

TEST_F(VaultTest, AnExistingVaultNeverGetsANewKey) {
  ASSERT_TRUE(vault_->Save(doc_));
  std::string sealed = ReadText(VaultPath());
  ASSERT_EQ(::unlink(KeyFilePath().c_str()), 0);  // the key went missing

  json::value target;
  auto st = vault_->Load(target);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(secrets::kErrVaultUndecryptable));
  EXPECT_NE(st.error().Message().find("no key is stored there"), std::string::npos);

  // Save has to refuse too: sealing under a new key would replace contents that can still be
  // recovered if the old key file is restored.
  auto saved = vault_->Save(doc_);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(secrets::kErrVaultUndecryptable));

  EXPECT_NE(::access(KeyFilePath().c_str(), F_OK), 0) << "a key was made for an existing vault";
  EXPECT_EQ(ReadText(VaultPath()), sealed);

  // A second vault file that does not exist yet may still make the key.
  secrets::Vault fresh(tmp / "global/other.json", kr_);
  ASSERT_TRUE(fresh.Save(doc_));
  EXPECT_EQ(::access(KeyFilePath().c_str(), F_OK), 0);
}

// A keyring left locked (its unlock prompt dismissed) is not a lost key:
// the vault says so without advising its deletion, stays as it was, and
// opens once the keyring is unlocked.
TEST_F(VaultTest, ALockedKeyringIsNotAMissingKey) {
  InstallFakeSecretTool();
  auto kr = secrets::OSKeyring();
  ASSERT_NE(kr, nullptr);
  secrets::Vault v(VaultPath(), kr);
  // This first save also makes the key and stores it as the fake tool's item, which is read below
  // for comparison.
  ASSERT_TRUE(v.Save(doc_));
  std::string sealed = ReadText(VaultPath());
  std::string key = ReadText(tmp / "item");

  env.Set("FAKE_LOCKED", "1");
  json::value target;
  auto st = v.Load(target);
  ASSERT_FALSE(st);
  // The undecryptable code would be wrong here, since its message suggests deleting a vault that
  // opens again after unlocking.
  EXPECT_FALSE(st.error().Is(secrets::kErrVaultUndecryptable));
  EXPECT_NE(st.error().Message().find("was not unlocked"), std::string::npos) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("delete"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(v.Save(doc_));
  EXPECT_EQ(ReadText(VaultPath()), sealed);
  EXPECT_EQ(ReadText(tmp / "item"), key);

  env.Set("FAKE_LOCKED", std::nullopt);
  // The same vault and keyring objects are used again, so the earlier refusal must not have been
  // remembered.
  ASSERT_TRUE(v.Load(target));
  EXPECT_EQ(target, doc_);
}

TEST_F(VaultTest, KeyErrorsPassThroughUnwrapped) {
  ASSERT_TRUE(vault_->Save(doc_));
  // The vault itself is intact and the key file exists but is malformed, so the keyring's message
  // has to arrive with its own beginning and without the undecryptable code.
  WriteText(KeyFilePath(), "short\n", 0600);
  json::value target;
  auto st = vault_->Load(target);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(secrets::kErrVaultUndecryptable));
  EXPECT_EQ(st.error().Message().rfind("key file ", 0), 0u);
}

}  // namespace
}  // namespace quelt::testing
