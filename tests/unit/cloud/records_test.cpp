// The service's records and the sign-in cache: the base URL rule, reading
// CloudConn with its type rules, the push payload and its mapping back to a
// Connection, and cloud.json sealed in the vault (with the plain file of
// older installations).
#include "cloud/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>

#include "secrets/keyring.h"
#include "support/support.h"

namespace quelt::cloud {
namespace {

namespace json = boost::json;
using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;

TEST(CloudBaseURL, EnvironmentRule) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {nullptr, kDefaultBaseURL},
      {"", kDefaultBaseURL},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000///", "http://127.0.0.1:9000"},
      {"https://cloud.example.test/base//", "https://cloud.example.test/base"},
  };
  for (const auto& c : cases) {
    // The final argument 1 makes setenv replace the value left by the previous case; with 0 the
    // first value set would stay for the rest of the table.
    if (c.value) ::setenv("QUELT_CLOUD_URL", c.value, 1);
    else ::unsetenv("QUELT_CLOUD_URL");
    EXPECT_EQ(CloudBaseURL(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QUELT_CLOUD_URL");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the default begins with https.
  EXPECT_EQ(std::string(kDefaultBaseURL).rfind("https://", 0), 0u);
}

// Two rules of strictness meet here. Inside options a value of the wrong type is read as unset and
// the record survives, while a wrong type at the top level refuses the whole record. Unknown
// members such as "extra" are passed over.
TEST(CloudConn, ReadsTypesAsTheServiceSendsThem) {
  auto c = CloudConnFromJSON(json::parse(R"({
    "id": 7, "identity": "abcd", "name": "team db", "host": "h", "port": 6543,
    "database": "d", "username": "u", "ssl_mode": "require", "password": "pw",
    "ssh_password": "sp", "ssh_key_passphrase": "kp", "group": "ops", "extra": {"x": 1},
    "description": null,
    "options": {"color": "red", "read_only": "true", "confirm_writes": true,
                "ssh_enabled": true, "ssh_host": "bastion", "ssh_port": 22.9,
                "ssh_user": 5, "ssh_key_file": "/k", "ssl_cert": "/c"}
  })"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ID, 7);
  EXPECT_EQ(c->Port, 6543);
  EXPECT_EQ(c->Group, "ops");
  // A null member counts as absent and leaves the empty string; it is not treated as a wrong type.
  EXPECT_EQ(c->Description, "");
  EXPECT_EQ(c->Options.Color, "red");
  EXPECT_FALSE(c->Options.ReadOnly) << "a string \"true\" is not a boolean and counts as unset";
  EXPECT_TRUE(c->Options.ConfirmWrites);
  EXPECT_TRUE(c->Options.SSHEnabled);
  EXPECT_EQ(c->Options.SSHPort, 22) << "the fraction is cut toward zero";
  EXPECT_EQ(c->Options.SSHUser, "") << "a number is not a string";
  EXPECT_EQ(c->Options.SSLCert, "/c");

  // A top-level member of the wrong type fails the record.
  for (const char* bad : {R"({"port": "5432"})", R"({"id": "7"})", R"({"name": 3})",
                          R"({"options": "x"})", R"({"port": 1.5})", "[]"}) {
    // The top-level port 1.5 is refused although ssh_port 22.9 above was cut to 22, and "[]" fails
    // because a record must be an object.
    EXPECT_FALSE(CloudConnFromJSON(json::parse(bad))) << bad;
  }
  // One bad record fails the whole list. The first element is fine with a port alone, so the error
  // has to name index 1 behind the label passed in, giving "personal[1]".
  auto list = CloudConnsFromJSON(json::parse(R"([{"port": 1}, {"port": "x"}])"), "personal");
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Message().find("personal[1]"), std::string::npos) << list.error().Message();
  // A null in place of the array reads as an empty list, not as an error.
  auto none = CloudConnsFromJSON(json::value(nullptr), "shared");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Sets just the fields that the minimal payload carries. ID and Uid are filled in as well, so that
// the key check would show them if they ever leaked into the payload.
config::Connection Sample() {
  config::Connection c;
  c.ID = "ignored";
  c.Uid = "uid-ignored";
  c.Name = "app";
  c.Host = "db.example.test";
  c.Port = 5433;
  c.Database = "appdb";
  c.User = "app";
  return c;
}

TEST(ConnPayload, KeysPresentOnlyWhenSet) {
  auto minimal = ConnPayload(Sample());
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so comparing the collected keys fixes their
  // order as well as their presence.
  for (const auto& kv : minimal) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"identity", "name", "host", "port", "database", "username"}));
  // The identity sent is computed from the connection by config::Identity; it is not the Uid
  // stored in the record.
  EXPECT_EQ(minimal.at("identity").as_string(), config::Identity(Sample()));
  EXPECT_EQ(minimal.at("port").as_int64(), 5433);

  // SSH off: its options stay out, but stored SSH secrets still travel.
  auto c = Sample();
  c.Description = "main";
  c.SSLMode = "verify-full";
  c.Password = "pw";
  c.SSHPassword = "sp";
  c.SSHKeyPassphrase = "kp";
  c.SSHHost = "bastion";
  c.SSHPort = 2222;
  c.ReadOnly = true;
  c.Color = "blue";
  auto off = ConnPayload(c);
  EXPECT_EQ(off.at("description").as_string(), "main");
  EXPECT_EQ(off.at("ssl_mode").as_string(), "verify-full");
  EXPECT_EQ(off.at("password").as_string(), "pw");
  EXPECT_EQ(off.at("ssh_password").as_string(), "sp");
  EXPECT_EQ(off.at("ssh_key_passphrase").as_string(), "kp");
  // SSHHost and SSHPort are set on c but missing here, because SSHEnabled is still false.
  // Comparing the serialized text also fixes the order of the option keys.
  EXPECT_EQ(json::serialize(off.at("options")), R"({"color":"blue","read_only":true})");

  c.SSHEnabled = true;
  c.SSHUser = "jump";
  c.SSHKeyFile = "/home/me/.ssh/id";
  auto on = ConnPayload(c);
  EXPECT_EQ(json::serialize(on.at("options")),
            R"({"color":"blue","read_only":true,"ssh_enabled":true,"ssh_host":"bastion",)"
            R"("ssh_port":2222,"ssh_user":"jump","ssh_key_file":"/home/me/.ssh/id"})");

  // Back again: every field but id and uid survives.
  auto cc = CloudConnFromJSON(on);
  ASSERT_TRUE(cc) << cc.error().Message();
  auto back = ConnFromCloud(*cc);
  // The round trip uses the SSH-enabled payload on purpose: with SSH off the host and port would
  // not be sent, and the comparison of whole records would fail. ID and Uid are cleared in the
  // copy because the payload never carries them.
  auto want = c;
  want.ID.clear();
  want.Uid.clear();
  EXPECT_EQ(back, want);
}

TEST(ConnFromCloud, DefaultsAndSharedIds) {
  CloudConn cc;
  cc.ID = 9;
  cc.Identity = "ffff";
  cc.Group = "g";
  cc.Name = "n";
  auto c = ConnFromCloud(cc);
  EXPECT_EQ(c.Port, 5432) << "port 0 reads as 5432";
  // The service's id 9 does not become the connection's ID. ConnFromCloud leaves both ids empty,
  // and the "shared:" form is built separately by SharedID.
  EXPECT_TRUE(c.ID.empty() && c.Uid.empty());
  EXPECT_EQ(SharedID(7), "shared:7");
  EXPECT_EQ(SharedID(-3), "shared:-3");
}

// The cached form must give back an equal record, id and group included. SSHPort 22 is set while
// SSHEnabled stays off, and it must survive here, unlike in ConnPayload, which leaves SSH options
// out in that case.
TEST(CloudConn, SharedCacheRoundTrip) {
  CloudConn cc;
  cc.ID = 12;
  cc.Identity = "0123456789abcdef";
  cc.Name = "n";
  cc.Port = 5432;
  cc.Password = "pw";
  cc.Group = "g";
  cc.Options.ReadOnly = true;
  cc.Options.SSHPort = 22;
  auto back = CloudConnFromJSON(CloudConnToJSON(cc));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cc);
  EXPECT_FALSE(CloudConnToJSON(CloudConn{}).contains("options")) << "no options, no key";
}

// Members are initialized in declaration order, so t has to stay first: the cache path and the key
// file are both built from it.
struct CacheFixture {
  TempDir t;
  std::string path = t / "global/cloud.json";
  std::shared_ptr<secrets::Keyring> kr = secrets::NewFileKeyring(t / "vault.key");
};

TEST(Cache, SealedInTheVault) {
  CacheFixture f;
  EXPECT_FALSE(LoadCache(f.path, f.kr)) << "a missing file is an error: signed out";
  Cache c{"tok-secret-123", "me@example.test"};
  // Nothing has created the "global" folder at this point, so Save has to make it before it can
  // write the file.
  ASSERT_TRUE(c.Save(f.path, f.kr));
  std::string text = ReadText(f.path);
  EXPECT_EQ(text.find("tok-secret-123"), std::string::npos) << "the token never lies on disk in the clear";
  EXPECT_NE(text.find("\"cipher\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  // The mask keeps only the permission bits, which must allow reading and writing to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadCache(f.path, f.kr);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->APIToken, "tok-secret-123");
  EXPECT_EQ(back->Email, "me@example.test");

  // Another key cannot open it; the file stays for the next sign-in.
  auto other = secrets::NewFileKeyring(f.t / "other.key");
  // Asking for the key first makes sure the second keyring really has one, so the failed load
  // comes from a wrong key and not from a missing one.
  ASSERT_TRUE(other->Key());
  EXPECT_FALSE(LoadCache(f.path, other));
  EXPECT_EQ(ReadText(f.path), text);
}

TEST(Cache, PlainFileOfOlderInstallations) {
  CacheFixture f;
  std::filesystem::create_directories(f.t / "global");
  // With a token: read, then sealed at once.
  WriteText(f.path, "{\n  \"api_token\": \"old-token\",\n  \"email\": \"a@b.test\",\n  \"other\": 1\n}\n", 0600);
  auto c = LoadCache(f.path, f.kr);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->APIToken, "old-token");
  EXPECT_EQ(c->Email, "a@b.test");
  std::string text = ReadText(f.path);
  EXPECT_EQ(text.find("old-token"), std::string::npos) << text;
  // The first load already rewrote the file, so this one goes through the sealed form and shows
  // that the token survived the conversion.
  auto again = LoadCache(f.path, f.kr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->APIToken, "old-token");

  // A signed-out plain record is read and left as it is.
  std::string plain = "{\"api_token\": \"\", \"email\": \"\"}";
  // This overwrites the sealed file from the first half with a plain one, so the load below meets
  // the old format again.
  WriteText(f.path, plain, 0600);
  auto out = LoadCache(f.path, f.kr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->APIToken, "");
  EXPECT_EQ(ReadText(f.path), plain);

  // Three ways to be no cache record: text that does not parse, a token of the wrong type, and an
  // array where an object is needed.
  for (const char* bad : {"not json", R"({"api_token": 5})", "[]"}) {
    WriteText(f.path, bad, 0600);
    EXPECT_FALSE(LoadCache(f.path, f.kr)) << bad;
  }
}

}  // namespace
}  // namespace quelt::cloud
