/*
 * Checks how settings are split between settings.json, which the user also edits, and the vault,
 * which holds the API key and the connections. The tests seed plain files in a temporary
 * directory, open a store on it, then compare the store's answers with the raw file and the
 * decrypted vault. Opening a store on a directory without a vault starts the migration of the
 * older plain-text files, so those tests must write their files before the first open. Two wrapper
 * keyrings let a test count key requests or interfere with the check that follows the migration's
 * save.
 */
#include <functional>
#include <optional>
#include <utility>

#include "config/appsettings.h"
#include "store_fixture.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;
using SettingsStore = StoreTest;

TEST_F(SettingsStore, SaveSettingsOwnsTwoKeysAndPutsTheApiKeyInTheVault) {
  auto s = Open();
  // The comments and the trailing comma are deliberate: strict JSON allows neither, and the store
  // has to read the file all the same.
  WriteText(File("settings.json"), R"({
  // the user's own settings
  "discover.dirs": ["a", "b"],
  "anthropicApiKey": "sk-in-the-clear",
  "editor.fontSize": 14,
  "aiModel": "old-model",
})");
  // A stale key in the file is never taken as the key.
  auto read = s->Settings();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->AnthropicAPIKey, "");
  EXPECT_EQ(read->AIModel, "old-model");

  // An empty AIModel means no entry at all, so "old-model" disappears from the file. The
  // clear-text anthropicApiKey entry goes too, while the two keys the store does not own stay with
  // their values.
  ASSERT_TRUE(s->SaveSettings(config::Settings{true, "sk-vault", ""}));
  auto file = json::parse(ReadText(File("settings.json"))).as_object();
  EXPECT_EQ(file, json::parse(R"({"discover.dirs":["a","b"],"editor.fontSize":14,"mcpHttpEnabled":true})"));
  // The untouched number has to come back as an integer, so a rewrite may not turn 14 into a
  // floating-point value.
  EXPECT_TRUE(file.at("editor.fontSize").is_int64());
  EXPECT_EQ(Mode(File("settings.json")), 0644u);
  EXPECT_EQ(VaultDoc().at("anthropicApiKey"), "sk-vault");
  read = s->Settings();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (config::Settings{true, "sk-vault", ""}));

  // Saving an empty key deletes the entry from the vault instead of storing an empty string.
  ASSERT_TRUE(s->SaveSettings(config::Settings{false, "", "claude-x"}));
  EXPECT_FALSE(VaultDoc().as_object().contains("anthropicApiKey"));
  read = s->Settings();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (config::Settings{false, "", "claude-x"}));
  // The vault's connections survive settings writes.
  EXPECT_TRUE(VaultDoc().as_object().contains("connections"));
}

TEST_F(SettingsStore, CommentedTemplateReadsAndBrokenFilesFailWithoutChangingAnything) {
  auto s = Open();
  WriteText(File("settings.json"), R"(// Quelt settings. Uncomment a line to change it.
{
  /* "editor.fontSize": 13, */
  // "mcpHttpEnabled": false,
  "aiModel": "m1", // the assistant's model
}
)");
  auto read = s->Settings();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->AIModel, "m1");
  EXPECT_FALSE(read->MCPHTTPEnabled);

  // Puts a known key into the vault first, so that the refused save of "sk-2" below can be shown
  // to have left "sk-1" in place.
  ASSERT_TRUE(s->SaveSettings(config::Settings{false, "sk-1", "m1"}));
  WriteText(File("settings.json"), "{\"aiModel\": ", 0644);
  read = s->Settings();
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Message().find("settings.json"), std::string::npos);
  // The save has to fail before it touches either place: a vault updated ahead of the unreadable
  // file would leave the two halves out of step.
  ASSERT_FALSE(s->SaveSettings(config::Settings{true, "sk-2", "m2"}));
  EXPECT_EQ(ReadText(File("settings.json")), "{\"aiModel\": ");
  EXPECT_EQ(VaultDoc().at("anthropicApiKey"), "sk-1");

  // Well-formed JSON with a value of the wrong type is an error as well; it is not read as false.
  WriteText(File("settings.json"), R"({"mcpHttpEnabled": "yes"})", 0644);
  EXPECT_FALSE(s->Settings());
}

TEST_F(SettingsStore, FirstStartMovesLegacyPlainTextFilesIntoTheVault) {
  json::array legacy;
  for (int i = 0; i < 3; ++i) {
    config::Connection c;
    c.ID = "legacy-" + std::to_string(i);
    c.Name = "old " + std::to_string(i);
    c.Host = "db" + std::to_string(i);
    c.Port = 5432;
    c.Database = "app";
    c.User = "u";
    c.Password = "pw" + std::to_string(i);
    legacy.push_back(config::ConnectionToJSON(c));
  }
  // Both files have to be in place before the first Open, because the migration runs only while
  // there is no vault.
  WriteText(File("connections.json"), json::serialize(legacy), 0600);
  WriteText(File("settings.json"), R"({
  // kept
  "anthropicApiKey": "sk-legacy",
  "discover.dirs": ["x"],
  "mcpHttpEnabled": true
})", 0644);

  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(Exists(File("connections.json")));
  auto doc = VaultDoc();
  EXPECT_EQ(doc.at("connections").as_array().size(), 3u);
  EXPECT_EQ(doc.at("anthropicApiKey"), "sk-legacy");
  // Only the API key leaves settings.json. Comparing parsed values keeps the check independent of
  // spacing and key order.
  EXPECT_EQ(json::parse(ReadText(File("settings.json"))),
            json::parse(R"({"discover.dirs":["x"],"mcpHttpEnabled":true})"));

  auto list = s->Connections();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "old 0");
  EXPECT_EQ((*list)[2].Password, "pw2");
  auto got = s->Get("legacy-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Host, "db1");
  auto set = s->Settings();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->AnthropicAPIKey, "sk-legacy");

  // Once the vault exists, the migration never runs again.
  WriteText(File("connections.json"), "[]", 0600);
  ASSERT_TRUE(Open());
  EXPECT_TRUE(Exists(File("connections.json")));
}

TEST_F(SettingsStore, AFailedMigrationLeavesThePlainTextFilesAlone) {
  struct Case {
    std::string connections, settings, error;
  };
  // Each case breaks one step. The last two use a valid, empty connection list so that the
  // migration gets past it and fails on the settings: once on a key of the wrong type, once on
  // truncated text.
  for (const auto& c : std::vector<Case>{
           {"[{\"id\": 1}]", "{}", "migrate connections: "},
           {"[not json", "{}", "migrate connections: "},
           {"[]", "{\"anthropicApiKey\": 7}", "migrate settings: "},
           {"[]", "{\"a\": ", "migrate settings: "},
       }) {
    SCOPED_TRACE(c.connections + " " + c.settings);
    // A fresh directory for each case keeps the files of one from affecting the next.
    TempDir dir;
    WriteText(dir / "connections.json", c.connections, 0600);
    WriteText(dir / "settings.json", c.settings, 0644);
    auto s = config::NewStore(dir.path(), kr);
    ASSERT_FALSE(s);
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the name of the failed step.
    EXPECT_EQ(s.error().Message().rfind(c.error, 0), 0u) << s.error().Message();
    EXPECT_EQ(ReadText(dir / "connections.json"), c.connections);
    EXPECT_EQ(ReadText(dir / "settings.json"), c.settings);
    EXPECT_FALSE(Exists(dir / "vault.json"));
  }
}

// A keyring whose stored key is not the one it sealed with (the key was
// replaced between the migration's save and its check), or that lets
// something happen just before the check reads the key back.
class ShiftingKeyring final : public secrets::Keyring {
 public:
  explicit ShiftingKeyring(std::shared_ptr<secrets::Keyring> real) : real_(std::move(real)) {}
  // Passed through unchanged, so the vault is sealed with the real key and only the later read
  // through StoredKey can differ.
  base::Result<secrets::VaultKey> Key() override { return real_->Key(); }
  std::string Source() const override { return real_->Source(); }
  base::Result<std::optional<secrets::VaultKey>> StoredKey() override {
    // The exchange empties the member before the old callback is called, so it runs once even if
    // StoredKey is asked again. It runs before the key is chosen, which lets it change the files
    // ahead of the check.
    if (beforeCheck) std::exchange(beforeCheck, nullptr)();
    if (otherKey) return std::optional<secrets::VaultKey>(*otherKey);
    return real_->StoredKey();
  }
  std::optional<secrets::VaultKey> otherKey;
  std::function<void()> beforeCheck;

 private:
  std::shared_ptr<secrets::Keyring> real_;
};

// A keyring that counts how often its key is asked for.
class CountingKeyring final : public secrets::Keyring {
 public:
  explicit CountingKeyring(std::shared_ptr<secrets::Keyring> real) : real_(std::move(real)) {}
  base::Result<secrets::VaultKey> Key() override {
    calls++;
    return real_->Key();
  }
  std::string Source() const override { return real_->Source(); }
  base::Result<std::optional<secrets::VaultKey>> StoredKey() override {
    calls++;
    return real_->StoredKey();
  }
  // Key and StoredKey both add to this, so neither way to the key goes unnoticed.
  int calls = 0;

 private:
  std::shared_ptr<secrets::Keyring> real_;
};

TEST_F(SettingsStore, TheRecordWithoutTheKeyNeverAsksTheKeyring) {
  ASSERT_TRUE(Open()->SaveSettings(config::Settings{true, "sk-vault", "claude-x"}));
  auto counting = std::make_shared<CountingKeyring>(kr);
  auto s = config::NewStore(Dir(), counting);
  ASSERT_TRUE(s) << s.error().Message();
  // Opening the store may itself ask for the key, so the test compares with the count at this
  // point and not with zero.
  int before = counting->calls;
  auto rec = (*s)->SettingsWithoutKey();
  ASSERT_TRUE(rec) << rec.error().Message();
  // The key field is empty although a key was saved above; the other two fields are complete.
  EXPECT_EQ(*rec, (config::Settings{true, "", "claude-x"}));
  EXPECT_EQ(counting->calls, before);
  // A broken file fails here as it does for the full record.
  WriteText(File("settings.json"), "{ broken");
  EXPECT_FALSE((*s)->SettingsWithoutKey());
  EXPECT_FALSE((*s)->Settings());
}

TEST_F(SettingsStore, AMigrationThatFailsItsCheckIsRetriedAtTheNextStart) {
  config::Connection legacyConn = Conn("legacy");
  legacyConn.ID = "legacy-1";
  legacyConn.Password = "pw";
  const std::string connections =
      json::serialize(json::array{config::ConnectionToJSON(legacyConn)});
  const std::string settings = R"({"anthropicApiKey": "sk-legacy", "discover.dirs": ["x"]})";
  WriteText(File("connections.json"), connections, 0600);
  WriteText(File("settings.json"), settings, 0644);

  // The check cannot open what was just written: the vault goes again.
  auto shifting = std::make_shared<ShiftingKeyring>(kr);
  // The optional starts out empty, so a key has to be created before fill can write its bytes.
  shifting->otherKey.emplace();
  shifting->otherKey->fill(7);
  auto s = config::NewStore(Dir(), shifting);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("verify vault: ")) << s.error().Message();
  // The "verify vault: " prefix must not hide the cause: callers can still match the underlying
  // error.
  EXPECT_TRUE(s.error().Is(secrets::kErrVaultUndecryptable));
  EXPECT_FALSE(Exists(File("vault.json")));
  EXPECT_EQ(ReadText(File("connections.json")), connections);
  EXPECT_EQ(ReadText(File("settings.json")), settings);

  // So the next start migrates, and nothing was lost.
  auto store = Open();
  // Open uses the real keyring again. The removed vault is what lets the migration start over; had
  // the file stayed, this start would have skipped it.
  ASSERT_TRUE(store);
  EXPECT_FALSE(Exists(File("connections.json")));
  auto got = store->Get("legacy-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Password, "pw");
  auto set = store->Settings();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->AnthropicAPIKey, "sk-legacy");
}

TEST_F(SettingsStore, AFailedCheckNeverRemovesAVaultSomeoneElseWrote) {
  config::Connection legacyConn = Conn("legacy");
  legacyConn.ID = "legacy-1";
  const std::string connections =
      json::serialize(json::array{config::ConnectionToJSON(legacyConn)});
  WriteText(File("connections.json"), connections, 0600);

  // Another process puts its own vault in place while the check fails to
  // open ours: its vault is not ours to remove.
  auto shifting = std::make_shared<ShiftingKeyring>(kr);
  // Runs inside StoredKey, after the migration has written its vault and before that vault is
  // checked, so the file on disk is no longer the one the migration wrote.
  shifting->beforeCheck = [&] { SaveVaultDoc(json::parse(R"({"connections": []})")); };
  shifting->otherKey.emplace();
  shifting->otherKey->fill(7);
  auto s = config::NewStore(Dir(), shifting);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("verify vault: ")) << s.error().Message();
  ASSERT_TRUE(Exists(File("vault.json")));
  // The replacement opens with the real key and still has its empty list, so the failed check
  // neither deleted nor rewrote it.
  EXPECT_EQ(VaultDoc(), json::parse(R"({"connections": []})"));
  // The plain-text file must survive too, since the vault now in place does not contain its
  // connection.
  EXPECT_EQ(ReadText(File("connections.json")), connections);
}

// The store and the application settings both write the global
// settings.json; neither may lose the other's keys.
TEST_F(SettingsStore, StoreAndApplicationSettingsWritersLoseNothing) {
  auto s = Open();
  auto app = config::NewAppSettings(Dir(), "");
  constexpr int kKeys = 40;
  std::thread a([&] {
    for (int i = 0; i < kKeys; ++i) {
      auto st = app->Set("global", "k" + std::to_string(i), json::value(i));
      EXPECT_TRUE(st) << st.error().Message();
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kKeys; ++i) {
      // The flag alternates, so the last round, i = 39, leaves true and "m39"; the checks after
      // the joins rely on that.
      auto st = s->SaveSettings(config::Settings{i % 2 == 1, "", "m" + std::to_string(i)});
      EXPECT_TRUE(st) << st.error().Message();
    }
  });
  a.join();
  b.join();
  auto file = json::parse(ReadText(File("settings.json"))).as_object();
  // Indexing a non-const object adds a null for a missing key, so a lost write shows up as a
  // mismatch for that i and the loop goes on to the rest.
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(file["k" + std::to_string(i)], i) << i;
  EXPECT_EQ(file["aiModel"], json::value("m" + std::to_string(kKeys - 1)));
  EXPECT_EQ(file["mcpHttpEnabled"], true);
}

}  // namespace
}  // namespace quelt::testing
