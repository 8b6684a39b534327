// The cloud routes of the workbench server against a fake service: status,
// sign-in and its cache file, sign-out and the sessions of shared
// connections, groups, share and unshare, and opening service pages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "fakecloud.h"

namespace quelt::testing {
namespace {

namespace json = boost::json;

// as_object throws for any other JSON kind, so a route that answers a list or a bare value ends
// the test by exception instead of failing a comparison.
json::object Body(const HttpResponse& r) { return J(r.body).as_object(); }

// The order of the steps matters: the checks that no cache file exists hold only until the first
// sign-in that succeeds.
TEST(CloudRoutes, StatusAndSignIn) {
  CloudEnv e;
  auto st = e.Get("/api/cloud/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(J(st.body), json::parse(R"({"signedIn":false,"email":""})"));

  auto empty = e.Post("/api/cloud/login", std::string());
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Body(empty).at("error"), "EOF");
  // This is valid JSON with a field of the wrong type. It gets 400 like an undecodable body, which
  // keeps bad input apart from the 401 of refused credentials.
  auto wrongType = e.Post("/api/cloud/login", R"({"email": 5})");
  EXPECT_EQ(wrongType.status, 400);

  // A refused sign-in answers the service's text and writes nothing.
  auto refused = e.Post("/api/cloud/login", json::object{{"email", "me@example.test"}, {"password", "wrong"}});
  // No route has been replaced yet, so FakeCloud::Default compares the password with "right" and
  // sends the 401 and the message checked here.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Body(refused).at("error"), "invalid email or password");
  EXPECT_FALSE(std::filesystem::exists(e.CachePath()));

  // A "successful" reply that carries no token signs nobody in.
  e.fake.On("POST /api/auth/login", Canned{200, R"({"ok":true})"});
  auto noToken = e.Post("/api/cloud/login", json::object{{"email", "me@example.test"}, {"password", "x"}});
  // The service said 200 here, so the 401 comes from looking for a token in the reply, not from
  // the reply's status.
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(Body(noToken).at("error"), "the cloud service returned no token");
  EXPECT_FALSE(std::filesystem::exists(e.CachePath()));
  EXPECT_EQ(J(e.Get("/api/cloud/status").body).at("signedIn"), false);
  // A sign-in that took effect would start a sync, and a sync begins with a push. Count does not
  // wait, so it shows only what has arrived by now.
  EXPECT_EQ(e.fake.Count("POST /api/connections/push"), 0u);

  // On overwrites the entry for the route, so this replaces the reply without a token. The token's
  // unusual text lets the checks below search for it in the answer and in the cache file.
  e.fake.On("POST /api/auth/login", [](const Seen& s) {
    return s.Body().at("password") == "right" ? Canned{200, R"({"token":"tok-secret-9"})"}
                                                : Canned{401, R"({"message":"no"})"};
  });
  // The pull must be set up before the sign-in. The sync loops wait an hour in this environment,
  // so a first pull that got the default empty team would not be followed by another in time.
  e.fake.SetPull(json::array{}, json::array{}, "Acme");
  // The spaces and the capital letter are deliberate: the address must come back unchanged in the
  // answer, in the request to the service and in the cache.
  auto ok = e.Post("/api/cloud/login", json::object{{"email", " Me@Example.test "}, {"password", "right"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The address as sent. The team arrives with the pull the sign-in starts,
  // which may or may not have ended when the answer is made.
  json::object answer = J(ok.body).as_object();
  if (answer.contains("team")) {
    EXPECT_EQ(answer.at("team"), "Acme") << ok.body;
  }
  // Without the team the rest can be compared as a whole, whichever way the race went. Erasing a
  // key that is absent does nothing.
  answer.erase("team");
  EXPECT_EQ(json::value(answer), json::parse(R"({"signedIn":true,"email":" Me@Example.test "})")) << ok.body;
  EXPECT_EQ(ok.body.find("tok-secret-9"), std::string::npos);
  // WaitFor tells only that the fake has sent its reply. The state stores the team after that, so
  // the status is polled as well before it is compared in full.
  ASSERT_TRUE(e.fake.WaitFor("GET /api/connections", 1));
  ASSERT_TRUE(Eventually([&] { return J(e.Get("/api/cloud/status").body).as_object().contains("team"); }));
  EXPECT_EQ(J(e.Get("/api/cloud/status").body),
            json::parse(R"({"signedIn":true,"email":" Me@Example.test ","team":"Acme"})"));
  // The refused attempts were recorded under the same route, so the successful request is the last
  // one, not the first.
  auto login = e.fake.Requests("POST /api/auth/login").back().Body();
  EXPECT_EQ(login.at("device"), "quelt-desktop");
  EXPECT_EQ(login.at("email"), " Me@Example.test ");

  // The cache is sealed: no token on disk in the clear, mode 0600.
  std::string text = ReadText(e.CachePath());
  EXPECT_EQ(text.find("tok-secret-9"), std::string::npos);
  struct stat sb;
  ASSERT_EQ(::stat(e.CachePath().c_str(), &sb), 0);
  // st_mode also holds the file type; the mask leaves just the permission bits.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The keyring is built anew from the same key file path that the state was given, so the cache
  // has to open with the key kept beside the global directory.
  auto cache = cloud::LoadCache(e.CachePath(), CloudEnv::Keyring(e.env->global));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->APIToken, "tok-secret-9");
  EXPECT_EQ(cache->Email, " Me@Example.test ");
}

TEST(CloudRoutes, SignOut) {
  CloudEnv e;
  // Signed out already: no service call, the empty record, 200.
  auto out = e.Post("/api/cloud/logout", std::string());
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(J(out.body), json::parse(R"({"signedIn":false,"email":""})"));
  auto cache = cloud::LoadCache(e.CachePath(), CloudEnv::Keyring(e.env->global));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->APIToken, "");

  // The shared list needs an entry before the sign-out, or the checks that the list and its file
  // are gone would pass without proving anything.
  e.fake.SetPull(json::array{}, json::array{CloudRecord(7, Target("t", "h"))}, "Acme");
  e.SignIn();
  // The list is taken before its file is written.
  ASSERT_TRUE(Eventually([&] {
    return e.state->SharedList().size() == 1 && std::filesystem::exists(e.env->global + "/cloudshared.json");
  }));
  out = e.Post("/api/cloud/logout", std::string());
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(J(out.body), json::parse(R"({"signedIn":false,"email":""})"));
  // The local traces must be gone as soon as the route answers. The request to the service is
  // waited for separately, because it may arrive later.
  EXPECT_TRUE(e.state->SharedList().empty());
  EXPECT_FALSE(std::filesystem::exists(e.env->global + "/cloudshared.json"));
  ASSERT_TRUE(e.fake.WaitFor("POST /api/auth/logout", 1));
  // Index 0 is the first logout the fake saw. This would also fail if the signed-out call above
  // had reached the service, since no token existed then.
  EXPECT_EQ(e.fake.Requests("POST /api/auth/logout")[0].auth, "Bearer tok-1");
  cache = cloud::LoadCache(e.CachePath(), CloudEnv::Keyring(e.env->global));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->APIToken, "");
  EXPECT_EQ(cache->Email, "");
}

TEST(CloudRoutes, SharedConnectionsListedAndClosedAtSignOut) {
  QUELT_REQUIRE_PG();
  CloudEnv e;
  config::Connection pg = TestPg();
  pg.Name = "team pg";
  pg.Password = "";
  // Both records describe the same connection and differ in id and group, so both must be listed.
  // The detail shown is the group when there is one, "analytics" for 8, and otherwise the team,
  // "Acme" for 7.
  e.fake.SetPull(json::array{},
                 json::array{CloudRecord(7, pg, ""), CloudRecord(8, pg, "analytics")}, "Acme");
  e.SignIn();
  ASSERT_TRUE(Eventually([&] { return e.state->SharedList().size() == 2; }));

  auto list = J(e.Get("/api/connections").body).as_array();
  ASSERT_EQ(list.size(), 2u) << json::serialize(list);
  // The listed id is "shared:" followed by the service's record id, and the same string opens the
  // session below.
  EXPECT_EQ(list[0].at("id"), "shared:7");
  EXPECT_EQ(list[0].at("origin"), "shared");
  EXPECT_EQ(list[0].at("originDetail"), "Acme");
  EXPECT_EQ(list[1].at("originDetail"), "analytics");

  auto res = e.Post("/api/sessions", json::object{{"connectionId", "shared:7"}, {"owner", "tab"}});
  ASSERT_EQ(res.status, 200) << res.body;
  std::string sid(J(res.body).at("sessionId").as_string());
  // The session has to be found now, so that its absence after the sign-out proves that it was
  // closed.
  ASSERT_TRUE(e.env->engine->Session(sid));

  // Shared connections cannot be deleted here.
  auto del = e.env->Delete("/api/connections/shared:7");
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(Body(del).at("error"), "shared connections are managed by your team on the web portal");

  ASSERT_EQ(e.Post("/api/cloud/logout", std::string()).status, 200);
  EXPECT_FALSE(e.env->engine->Session(sid)) << "sign-out closes the sessions of shared connections";
  EXPECT_TRUE(J(e.Get("/api/connections").body).as_array().empty());
  // With the shared list gone the id is simply unknown, hence 404 and not 401.
  auto again = e.Post("/api/sessions", json::object{{"connectionId", "shared:7"}, {"owner", "tab"}});
  EXPECT_EQ(again.status, 404) << again.body;
}

TEST(CloudRoutes, Groups) {
  CloudEnv e;
  auto out = e.Get("/api/cloud/groups");
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(Body(out).at("error"), "sign in to your Quelt account first");
  // The route refuses before it contacts the service.
  EXPECT_EQ(e.fake.Count("GET /api/connections/groups"), 0u);
  e.SignIn();
  auto g = e.Get("/api/cloud/groups");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(J(g.body), json::parse(R"({"groups":["ops","analytics"]})"));
  // A null list from the service becomes an empty array, so callers can rely on getting an array.
  e.fake.On("GET /api/connections/groups", Canned{200, R"({"groups":null})"});
  EXPECT_EQ(J(e.Get("/api/cloud/groups").body), json::parse(R"({"groups":[]})"));
  // This body is not JSON and offers no message, so the error text is built from the status. A
  // refusal that has a message is passed on with it, as the share test shows.
  e.fake.On("GET /api/connections/groups", Canned{500, "<html>"});
  auto bad = e.Get("/api/cloud/groups");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(Body(bad).at("error"), "cloud returned 500");
}

TEST(CloudRoutes, ShareAndUnshare) {
  CloudEnv e;
  // Signed out: a body that does not decode is still 400 first.
  EXPECT_EQ(e.Post("/api/cloud/share", "{").status, 400);
  // No connection "x" exists, yet the answer is 401: the sign-in is checked before the lookup. The
  // same kind of request gets 404 once signed in.
  EXPECT_EQ(e.Post("/api/cloud/share", json::object{{"connectionId", "x"}}).status, 401);
  struct Case {
    const char* id;
    int status;
  };
  // The id is parsed before the sign-in is checked. "shared:" and "" have no number and
  // "shared:7x" has trailing text, so they get 400. "shared:7" and "-3" parse as numbers and get
  // as far as the 401.
  for (const Case& k : {Case{"shared:abc", 400}, Case{"shared:", 400}, Case{"", 400}, Case{"shared:7x", 400},
                        Case{"shared:7", 401}, Case{"-3", 401}}) {
    auto r = e.Post("/api/cloud/unshare", json::object{{"id", k.id}});
    EXPECT_EQ(r.status, k.status) << k.id << " " << r.body;
    if (k.status == 400) {
      EXPECT_EQ(Body(r).at("error"), "not a shared connection");
    }
  }
  EXPECT_EQ(e.Post("/api/cloud/unshare", "[").status, 400);
  EXPECT_EQ(e.fake.Count(), 0u) << "nothing reached the service";

  e.SignIn();
  auto missing = e.Post("/api/cloud/share", json::object{{"connectionId", "0123456789abcdef"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Body(missing).at("error"), "connection not found");

  auto c = e.SaveLocal("app", "db.example.test", "pw-1");
  // Taken after the sign-in's own pull, so that a rise can be put down to the share.
  size_t pulls = e.fake.Count("GET /api/connections");
  auto ok = e.Post("/api/cloud/share", json::object{{"connectionId", c.ID}, {"group", "ops"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(J(ok.body), json::parse(R"({"ok":true})"));
  auto shared = e.fake.Requests("POST /api/connections/share");
  ASSERT_EQ(shared.size(), 1u);
  auto p = shared[0].Body().as_object();
  EXPECT_FALSE(p.contains("identity"));
  EXPECT_EQ(p.at("group"), "ops");
  // The password was saved through the store, so it has to be read back from there to reach the
  // service.
  EXPECT_EQ(p.at("password"), "pw-1");
  EXPECT_EQ(p.at("name"), "app");
  EXPECT_GE(e.fake.Count("GET /api/connections"), pulls + 1) << "the answer comes after a pull";
  // Without a group the key stays out.
  ASSERT_EQ(e.Post("/api/cloud/share", json::object{{"connectionId", c.ID}}).status, 200);
  EXPECT_FALSE(e.fake.Requests("POST /api/connections/share").back().Body().as_object().contains("group"));

  // A refusal by the service reaches the caller as 502 with the service's message, whatever its
  // own status was: 409 here and 404 for the unshare below.
  e.fake.On("POST /api/connections/share", Canned{409, R"({"message":"already shared"})"});
  auto dup = e.Post("/api/cloud/share", json::object{{"connectionId", c.ID}});
  EXPECT_EQ(dup.status, 502);
  EXPECT_EQ(Body(dup).at("error"), "already shared");

  // An id is accepted with or without the prefix, and only the number goes into the path:
  // "shared:7" gives /7 and "12" gives /12. The fake answers 200 to routes it does not know, so
  // neither record has to exist.
  ASSERT_EQ(e.Post("/api/cloud/unshare", json::object{{"id", "shared:7"}}).status, 200);
  ASSERT_EQ(e.Post("/api/cloud/unshare", json::object{{"id", "12"}}).status, 200);
  // Each deletion has a path of its own, so all requests are fetched and filtered by method. They
  // come in order of arrival, which the comparison relies on.
  auto dels = e.fake.Requests();
  std::vector<std::string> paths;
  for (const auto& s : dels)
    if (s.method == "DELETE") paths.push_back(s.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/connections/shared/7", "/api/connections/shared/12"}));
  e.fake.On("DELETE /api/connections/shared/9", Canned{404, R"({"message":"not shared"})"});
  auto gone = e.Post("/api/cloud/unshare", json::object{{"id", "shared:9"}});
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(Body(gone).at("error"), "not shared");
}

// A stand-in xdg-open on PATH that writes its arguments to a file.
struct FakeOpener {
  // Members are initialized in the order of declaration: log is built from dir, and oldPath must
  // hold the real PATH before the constructor's body changes it.
  TempDir dir;
  std::string log = dir / "args";
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  FakeOpener() {
    // The script writes to a temporary name and then renames it, so log never appears half
    // written; Args waits only for the file to exist. Each argument gets its own line, so an
    // address split in two would show.
    WriteText(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + log + ".tmp && mv " + log + ".tmp " + log + "\n",
              0755);
    ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit the
  // changed PATH.
  ~FakeOpener() { ::setenv("PATH", oldPath.c_str(), 1); }
  // Gives an empty string if nothing was opened within five seconds. The log stays in place, so a
  // later call returns at once with what is there.
  std::string Args() {
    Eventually([&] { return std::filesystem::exists(log); }, std::chrono::seconds(5));
    return std::filesystem::exists(log) ? ReadText(log) : "";
  }
};

TEST(CloudRoutes, OpenServicePages) {
  CloudEnv e;
  FakeOpener opener;
  // Undecodable bodies and wrong types get the same error as a path without a leading slash,
  // unlike the login route, which reports "EOF" for an empty body.
  for (const char* bad : {R"({"path":"team"})", R"({"path":""})", "{", R"({"path":5})", ""}) {
    auto r = e.Post("/api/cloud/open", std::string(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Body(r).at("error"), "path must start with /");
  }
  // Nobody has signed in at this point: opening a page does not need an account.
  auto ok = e.Post("/api/cloud/open", json::object{{"path", "/team"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(J(ok.body), json::parse(R"({"ok":true})"));
  EXPECT_EQ(opener.Args(), e.fake.url + "/team\n") << "one argument, no shell";

  ::setenv("PATH", "/nonexistent", 1);
  // No xdg-open can be found on this PATH, and the failed start must be reported to the caller.
  auto fail = e.Post("/api/cloud/open", json::object{{"path", "/account"}});
  EXPECT_EQ(fail.status, 500);
}

TEST(CloudRoutes, ServerBuildsItsStateFromTheKeyring) {
  FakeCloud fake;
  ::setenv("QUELT_CLOUD_URL", (fake.url + "//").c_str(), 1);
  FakeOpener opener;
  {
    // Only the keyring is set, not o.Cloud, so the server makes its own cloud state and takes the
    // service address from the environment. The block ends the server before the variable is
    // removed.
    ServerEnv env(true, [](server::Options& o) { o.Keyring = CloudEnv::Keyring(o.GlobalDir); });
    auto ok = env.Post("/api/cloud/login", R"({"email":"a@b.test","password":"right"})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(J(ok.body).at("signedIn"), true);
    ASSERT_TRUE(fake.WaitFor("POST /api/connections/push", 1)) << "the sign-in kicks the connection sync";
    ASSERT_EQ(env.Post("/api/cloud/open", R"({"path":"/register"})").status, 200);
    // The variable ended in "//", yet the opened address has a single slash before "register":
    // trailing slashes are cut from the base address.
    EXPECT_EQ(opener.Args(), fake.url + "/register\n");
  }
  ::unsetenv("QUELT_CLOUD_URL");
  // Without a keyring the server has no cloud sync: it stays signed out.
  ServerEnv plain(true);
  EXPECT_EQ(J(plain.Get("/api/cloud/status").body), json::parse(R"({"signedIn":false,"email":""})"));
  // The same credentials signed in above; here they get 401, as a refused password would.
  auto no = plain.Post("/api/cloud/login", R"({"email":"a@b.test","password":"right"})");
  EXPECT_EQ(no.status, 401);
}

}  // namespace
}  // namespace quelt::testing
