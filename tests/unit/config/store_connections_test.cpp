/*
 * Exercises the saved connections of a store through its methods and then through the files
 * underneath. A hash of the connection parameters gives each record its identity, and that
 * identity ties together the vault with parameters and secrets, connmeta.json with names, and
 * connstats.json with connect counts. Tests that read the statistics file call Flush first.
 * Opening a second store over the same directory plays the part of a restart. Several tests
 * compare whole files byte by byte to show that a refused operation left no trace.
 */
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>

#include <re2/re2.h>

#include "store_fixture.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;
using ConnStore = StoreTest;

TEST_F(ConnStore, FirstStartMakesAPrivateDirectoryAndAnEmptyVault) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(File("vault.json")), 0600u);
  EXPECT_EQ(s->VaultPath(), File("vault.json"));
  EXPECT_EQ(s->KeySource(), "file:" + (tmp / "keys/vault.key"));
  // A new vault holds null and not an empty array, and Connections must read that as an empty
  // list. Deleting the last connection leaves [] instead.
  EXPECT_EQ(VaultDoc(), json::parse(R"({"connections":null})"));
  auto list = s->Connections();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// The shared list is the list Connections gives, each entry with its
// parameters' hash, and follows a save.
TEST_F(ConnStore, TheSharedListCarriesEachConnectionsHash) {
  auto s = Open();
  ASSERT_TRUE(s);
  for (int round = 0; round < 2; round++) {
    // The second round saves "a" after "b", and the list is sorted by name, so the new entry goes
    // in front. A hash left at its old index would then sit beside the wrong connection.
    ASSERT_TRUE(s->Save(Conn(round == 0 ? "b" : "a", 5432 + round)));
    auto list = s->Connections();
    auto shared = s->ConnectionList();
    ASSERT_TRUE(list);
    ASSERT_TRUE(shared);
    ASSERT_EQ((*shared)->list.size(), static_cast<size_t>(round + 1));
    ASSERT_EQ((*shared)->hashes.size(), (*shared)->list.size());
    for (size_t i = 0; i < list->size(); i++) {
      EXPECT_EQ((*shared)->list[i].ID, (*list)[i].ID);
      EXPECT_EQ((*shared)->list[i].Name, (*list)[i].Name);
      EXPECT_EQ((*shared)->hashes[i], config::ParamsHash((*list)[i]));
    }
  }
}

TEST_F(ConnStore, IdentityIsTheHashOfTheParameters) {
  config::Connection c = Conn("x");
  // sha256("localhost|5432|app|alice|prefer|false||0|")
  EXPECT_EQ(config::ParamsHash(c), "5b0b63613d276f742508778e5ef2c89efeee5812f6daf0812365e80c412d6dbe");
  config::Connection prefer = c;
  // Conn sets no SSLMode, yet the hashed text contains prefer, so leaving the mode out and naming
  // prefer give one identity. Name and password do not enter the hash, so changing them never
  // moves a connection.
  prefer.SSLMode = "prefer";
  prefer.Name = "other";
  prefer.Password = "pw";
  EXPECT_EQ(config::ParamsHash(prefer), config::ParamsHash(c));
  // SSH settings count only while SSHEnabled is true. Switched off, they hash as an empty host,
  // port 0 and an empty user, whatever the fields hold.
  config::Connection sshOff = c;
  sshOff.SSHHost = "bastion";
  sshOff.SSHPort = 22;
  sshOff.SSHUser = "bob";
  EXPECT_EQ(config::ParamsHash(sshOff), config::ParamsHash(c));
  config::Connection sshOn = sshOff;
  sshOn.SSHEnabled = true;
  EXPECT_NE(config::ParamsHash(sshOn), config::ParamsHash(c));
}

TEST_F(ConnStore, SaveGivesIdentityAndUidAndKeepsThemAcrossEdits) {
  auto s = Open();
  config::Connection in = Conn("Main");
  in.Password = "pw1";
  in.SSHPassword = "sshpw";
  auto saved = s->Save(in);
  ASSERT_TRUE(saved) << saved.error().Message();
  // The ID is the first 16 of the hash's 64 hex digits.
  EXPECT_EQ(saved->ID, config::ParamsHash(in).substr(0, 16));
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(RE2::FullMatch(saved->Uid,
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << saved->Uid;

  // Saved again unchanged: same id and uid.
  auto again = s->Save(*saved);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, saved->ID);
  EXPECT_EQ(again->Uid, saved->Uid);

  // A new port moves it to a new id with its uid and the stored secrets.
  config::Connection edit = *saved;
  edit.Port = 5433;
  // Empty secrets in an edit mean "unchanged", so the moved record must take them over from the
  // one stored under the old ID.
  edit.Password.clear();
  edit.SSHPassword.clear();
  auto moved = s->Save(edit);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->ID, saved->ID);
  EXPECT_EQ(moved->Uid, saved->Uid);
  EXPECT_EQ(moved->Password, "pw1");
  EXPECT_EQ(moved->SSHPassword, "sshpw");
  // The move must also take the old record away, or the same connection would be listed under both
  // ports.
  auto old = s->Get(saved->ID);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(config::kErrConnectionNotFound));
  auto got = s->Get(moved->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Main");
  EXPECT_EQ(got->Password, "pw1");

  // A record with another connection's parameters replaces it.
  config::Connection twin = Conn("Twin", 5433);
  // Conn fills in neither ID nor Uid, so only the equal parameters, with port 5433, can lead Save
  // to the stored record.
  twin.Password = "pw2";
  auto replaced = s->Save(twin);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->ID, moved->ID);
  EXPECT_EQ(replaced->Uid, moved->Uid);
  auto list = s->Connections();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "Twin");
  EXPECT_EQ((*list)[0].Password, "pw2");
}

TEST_F(ConnStore, ASaveCanDropAStoredSecretButAnEmptyOneKeepsIt) {
  auto s = Open();
  config::Connection in = Conn("Main");
  in.Password = "pw";
  in.SSHPassword = "sshpw";
  in.SSHKeyPassphrase = "phrase";
  auto saved = s->Save(in);
  ASSERT_TRUE(saved);
  config::Connection edit = *saved;
  edit.Password.clear();
  edit.SSHPassword.clear();
  edit.SSHKeyPassphrase.clear();
  auto kept = s->Save(edit);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Password, "pw");

  // An empty field alone cannot say "remove", so the caller flags the secrets to drop. SSHPassword
  // is empty but not flagged and therefore stays.
  auto cleared = s->Save(edit, config::SecretClears{.Password = true, .SSHKeyPassphrase = true});
  ASSERT_TRUE(cleared);
  auto got = s->Get(cleared->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Password, "");
  EXPECT_EQ(got->SSHPassword, "sshpw");
  EXPECT_EQ(got->SSHKeyPassphrase, "");
  EXPECT_EQ(got->Uid, saved->Uid);

  // A clear with a new secret typed stores the new one.
  edit.Password = "new";
  // The flag does not win over a value: with both given, the typed password is stored.
  auto typed = s->Save(edit, config::SecretClears{.Password = true});
  ASSERT_TRUE(typed);
  EXPECT_EQ(s->Get(typed->ID)->Password, "new");
}

TEST_F(ConnStore, NamesLiveInConnMetaAndTheListIsSortedByName) {
  auto s = Open();
  // The ports differ so that the three records get three identities; with equal parameters each
  // save would replace the one before.
  for (auto [name, port] : std::vector<std::pair<std::string, int>>{{"b", 1}, {"C", 2}, {"a", 3}}) {
    auto c = Conn(name, port);
    c.Description = "about " + name;
    ASSERT_TRUE(s->Save(c));
  }
  auto list = s->Connections();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& c : *list) names.push_back(c.Name);
  // Capital C is 0x43 and small a is 0x61, so C comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b"}));  // byte order
  EXPECT_EQ((*list)[1].Description, "about a");

  // The vault holds no names; connmeta.json holds them under the identity.
  json::value doc = VaultDoc();
  for (const auto& item : doc.at("connections").as_array()) {
    // The name key stays in the vault record but is empty, while the description is left out
    // altogether.
    EXPECT_EQ(item.at("name"), "");
    EXPECT_FALSE(item.as_object().contains("description"));
  }
  auto meta = json::parse(ReadText(File("connmeta.json")));
  EXPECT_EQ(meta.at((*list)[1].ID).at("name"), "a");
  EXPECT_EQ(Mode(File("connmeta.json")), 0600u);
}

TEST_F(ConnStore, SetMetaTrimsLimitsAndRemoves) {
  auto s = Open();
  // No connection with this ID exists; SetMeta takes it all the same. The spaces are trimmed and
  // the 600 letters cut to 500.
  ASSERT_TRUE(s->SetMeta("id1", "  " + std::string(600, 'n') + " ", "d"));
  // 499 ASCII bytes and then a two-byte character across the limit.
  std::string utf = std::string(499, 'u') + "\xc3\xa9" + "tail";
  ASSERT_TRUE(s->SetMeta("id2", utf, ""));
  auto meta = s->ConnMetaAll();
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["id1"].Name, std::string(500, 'n'));
  // The two-byte character would fill bytes 500 and 501. A cut at 500 would leave half of it and
  // make the text invalid UTF-8, so the whole character goes and 499 bytes remain.
  EXPECT_EQ((*meta)["id2"].Name, std::string(499, 'u'));
  EXPECT_EQ((*meta)["id2"].Description, "");

  // Name and description are both empty after trimming, and such an entry is removed, not stored
  // blank.
  ASSERT_TRUE(s->SetMeta("id1", "   ", "\t\n"));
  meta = s->ConnMetaAll();
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->contains("id1"));

  auto bad = s->SetMeta("", "n", "d");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "connection identity is required");
}

TEST_F(ConnStore, DeleteRemovesTheConnectionAndItsNameButKeepsStatistics) {
  auto s = Open();
  auto c = s->Save(Conn("gone"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(s->RecordConnect(c->ID, "15.4"));
  std::string vaultBefore = ReadText(File("vault.json"));
  // Equal text alone would not show a rewrite with the same content; an unchanged inode shows that
  // the file was not replaced either.
  ino_t inode = Inode(File("vault.json"));

  auto unknown = s->Delete("0123456789abcdef");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(config::kErrConnectionNotFound));
  EXPECT_EQ(unknown.error().Message(), "connection not found");
  EXPECT_EQ(ReadText(File("vault.json")), vaultBefore);
  EXPECT_EQ(Inode(File("vault.json")), inode);

  ASSERT_TRUE(s->Delete(c->ID));
  auto list = s->Connections();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(VaultDoc(), json::parse(R"({"connections":[]})"));
  auto meta = s->ConnMetaAll();
  ASSERT_TRUE(meta);
  // The name goes with the connection, but the statistics stay under its ID.
  EXPECT_FALSE(meta->contains(c->ID));
  auto stats = s->ConnStatsAll();
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->contains(c->ID));
}

TEST_F(ConnStore, ConnectStatistics) {
  auto s = Open();
  // Calls without an identity succeed but record nothing, so even after Flush there is no
  // statistics file.
  ASSERT_TRUE(s->RecordConnect("", "15"));
  ASSERT_TRUE(s->RecordConnectFailure("", "boom"));
  ASSERT_TRUE(s->Flush());
  EXPECT_FALSE(Exists(File("connstats.json")));

  ASSERT_TRUE(s->RecordConnectFailure("abc", "password authentication failed"));
  ASSERT_TRUE(s->Flush());
  auto raw = json::parse(ReadText(File("connstats.json"))).at("abc").as_object();
  // A connection that has only failed still gets a lastConnected, written as the zero time of year
  // 1. A connectCount of 0 is left out, so readers must take a missing count as zero.
  EXPECT_EQ(raw.at("lastConnected"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(raw.at("failCount"), 1);
  EXPECT_EQ(raw.at("lastError"), "password authentication failed");
  EXPECT_FALSE(raw.contains("connectCount"));
  auto failedAt = base::ParseRFC3339(raw.at("lastFailed").as_string());
  ASSERT_TRUE(failedAt);
  EXPECT_LT(std::abs(failedAt->UnixMilli() - base::NowMillis()), 60000);

  ASSERT_TRUE(s->RecordConnect("abc", "PostgreSQL 15.4"));
  ASSERT_TRUE(s->RecordConnect("abc", "PostgreSQL 15.5"));
  auto stats = s->ConnStatsAll();
  ASSERT_TRUE(stats);
  const auto& st = stats->at("abc");
  EXPECT_EQ(st.ConnectCount, 2);
  // A later success does not reset the failures: count and last error stay beside the new figures,
  // and the server version is that of the latest connect.
  EXPECT_EQ(st.FailCount, 1);
  EXPECT_EQ(st.ServerVersion, "PostgreSQL 15.5");
  EXPECT_EQ(st.LastError, "password authentication failed");
  EXPECT_FALSE(st.LastConnected.IsZero());
  // Field order of the record, keys of the map sorted.
  ASSERT_TRUE(s->Flush());
  std::string text = ReadText(File("connstats.json"));
  EXPECT_LT(text.find("lastConnected"), text.find("serverVersion"));
  EXPECT_LT(text.find("connectCount"), text.find("lastFailed"));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ConnStore, StartUpTidiesAutomaticNames) {
  {
    auto s = Open();
    // All three are saved with database app on host localhost. Only the name made of exactly those
    // two loses its suffix on the next open; "app2 (x)" and the unclosed "app (x" stay as typed.
    auto a = Conn("app (localhost)", 1);
    auto b = Conn("app2 (x)", 2);
    auto c = Conn("app (x", 3);
    ASSERT_TRUE(s->Save(a));
    ASSERT_TRUE(s->Save(b));
    ASSERT_TRUE(s->Save(c));
  }
  auto s = Open();
  auto list = s->Connections();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& c : *list) names.push_back(c.Name);
  // After the common "app", the shorter name sorts first, and the space (0x20) comes before the
  // digit 2 (0x32).
  EXPECT_EQ(names, (std::vector<std::string>{"app", "app (x", "app2 (x)"}));
}

TEST_F(ConnStore, AVaultThatCannotBeOpenedIsNeverWrittenThroughTheStore) {
  {
    auto s = Open();
    ASSERT_TRUE(s->Save(Conn("keep")));
    ASSERT_TRUE(s->SaveSettings(config::Settings{true, "sk-old", "m"}));
  }
  // Puts a different key in place, so the vault written under the old one no longer decrypts. The
  // fixture's keyring object stays the same, so the test depends on the key file being read again.
  WriteText(tmp / "keys/vault.key", std::string(64, '9') + "\n", 0600);
  std::string vault = ReadText(File("vault.json"));
  std::string meta = ReadText(File("connmeta.json"));
  std::string settings = ReadText(File("settings.json"));

  auto s = Open();  // starting still works: the migration is skipped
  ASSERT_TRUE(s);
  auto expectUndecryptable = [](const base::Error& e) {
    EXPECT_TRUE(e.Is(secrets::kErrVaultUndecryptable)) << e.Message();
  };
  auto list = s->Connections();
  ASSERT_FALSE(list);
  expectUndecryptable(list.error());
  auto saved = s->Save(Conn("new", 9));
  ASSERT_FALSE(saved);
  expectUndecryptable(saved.error());
  auto del = s->Delete("whatever");
  ASSERT_FALSE(del);
  expectUndecryptable(del.error());
  auto set = s->Settings();
  ASSERT_FALSE(set);
  expectUndecryptable(set.error());
  // Even settings with no key in them are refused, so a stored key cannot be overwritten while the
  // vault is unreadable.
  auto ss = s->SaveSettings(config::Settings{false, "", ""});
  ASSERT_FALSE(ss);
  expectUndecryptable(ss.error());

  // Names and settings files are compared too, because a save that wrote one of them before
  // finding the vault unreadable would leave the files out of step.
  EXPECT_EQ(ReadText(File("vault.json")), vault);
  EXPECT_EQ(ReadText(File("connmeta.json")), meta);
  EXPECT_EQ(ReadText(File("settings.json")), settings);
}

// While it lives, no file can grow past `bytes` (a write beyond fails with
// EFBIG): the way to make one write of the store fail when the tests run as
// root, which file modes do not stop.
class FileSizeLimit {
 public:
  // The limit holds for the whole process and not just for the store, so keep its scope down to
  // the one call that should fail.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // SIGXFSZ would by default end the test process at the first write past the limit. Ignored, it
    // lets the write return EFBIG.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // so the destructor could not undo a change to that one.
    rlimit lim{bytes, old_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  // The limit is lifted before the handler comes back, so there is no moment at which a long write
  // could kill the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

// A save whose vault write fails changes nothing: neither the listing nor a
// byte of any file, also after a restart. A long password makes the vault
// far larger than the names file, so only the vault's write hits the limit.
TEST_F(ConnStore, ASaveTheVaultRefusesChangesNothing) {
  // At 8000 bytes the password alone exceeds the 4096-byte limit set below.
  const std::string secret(8000, 'p');
  config::Connection first = Conn("before");
  first.Password = secret;
  config::Connection saved;
  {
    auto s = Open();
    auto r = s->Save(first);
    ASSERT_TRUE(r) << r.error().Message();
    saved = *r;
  }
  // Maps each file name to its content, so a comparison also catches a file that was added, such
  // as a leftover temporary, or one that vanished.
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Dir()))
      out[e.path().filename().string()] = ReadText(e.path().string());
    return out;
  };
  auto names = [&](config::Store& s) {
    std::vector<std::string> out;
    auto list = s.Connections();
    EXPECT_TRUE(list) << list.error().Message();
    if (list)
      for (const auto& c : *list) out.push_back(c.ID + " " + c.Name);
    return out;
  };
  config::Connection renamed = saved;
  renamed.Name = "after";
  config::Connection added = Conn("added", 6543);
  added.Password = secret;
  added.Description = "new one";
  const std::map<std::string, std::string> before = files();
  ASSERT_TRUE(before.contains("connmeta.json"));
  // The rename keeps all parameters and so the ID; the new save adds a second identity. Both have
  // to write the vault and must fail there.
  for (const auto& [what, c] : {std::pair{"rename", renamed}, std::pair{"new save", added}}) {
    auto s = Open();
    std::vector<std::string> listed = names(*s);
    {
      // The block ends the limit before the store is opened again, so that opening is not held to
      // it.
      FileSizeLimit limit(4096);
      auto r = s->Save(c);
      ASSERT_FALSE(r) << what;
    }
    EXPECT_EQ(files(), before) << what;
    EXPECT_EQ(names(*s), listed) << what;
    // The first store could answer from memory. A second one has only the files to go by and must
    // still list just the old name.
    auto again = Open();
    EXPECT_EQ(names(*again), (std::vector<std::string>{saved.ID + " before"})) << what;
  }
}

TEST_F(ConnStore, StoreFilesThatAreNotJSONFailAndStayAsTheyAre) {
  auto s = Open();
  // The file is broken while the store is open, so the next call has to notice the change on disk.
  WriteText(File("connmeta.json"), "{broken", 0600);
  auto list = s->Connections();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Message().find("connmeta.json"), std::string::npos);
  // Save needs the names file too. Going on with an empty set of names would overwrite the user's
  // broken file and lose what could still be repaired by hand.
  EXPECT_FALSE(s->Save(Conn("x")));
  EXPECT_EQ(ReadText(File("connmeta.json")), "{broken");
}

}  // namespace
}  // namespace quelt::testing
