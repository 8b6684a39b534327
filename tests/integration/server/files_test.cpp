// The workspace file routes: paths that try to leave their root, listings,
// reads, writes and the changing operations over the four roots.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fixture.h"
#include "schemasnap/manager.h"

namespace quelt::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Works byte by byte: a space becomes %20 and a semicolon %3B, while slashes stay readable. The
// unsigned char matters because isalnum is undefined for negative values, which plain char can
// give for bytes above 127.
std::string Esc(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Builds a flat object whose values are all strings. Tests that need a wrong type, such as a
// number for the path, write their JSON by hand.
std::string Body(std::initializer_list<std::pair<const char*, std::string>> kv) {
  json::object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return json::serialize(o);
}

// Without an error key the whole body is returned, so a failed comparison shows what the server
// really sent.
std::string Err(const HttpResponse& r) {
  auto v = J(r.body);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : r.body;
}

// An empty root leaves the parameter out, which makes the server use its default, the workspace.
// The root is inserted without escaping.
std::string ReadQ(ServerEnv& env, const std::string& path, const std::string& root = "") {
  return "/api/files/read?path=" + Esc(path) + (root.empty() ? "" : "&root=" + root);
}

// Flattens a listing into strings that compare easily. A folder is recognised by the presence of
// its dir key and gets a trailing slash. The order is kept, so comparisons check the sorting too.
std::vector<std::string> Paths(const json::value& listing) {
  std::vector<std::string> out;
  // An empty listing comes as null, not as an empty array.
  if (listing.at("files").is_null()) return out;
  for (const auto& e : listing.at("files").as_array()) {
    std::string p(e.at("path").as_string());
    if (e.as_object().contains("dir")) p += "/";
    out.push_back(p);
  }
  return out;
}

// A workspace with a way out through links: linkout -> a folder outside,
// fileout -> a file outside, dangling -> a file outside that does not exist
// yet, linkin -> a folder inside.
struct EscapeEnv : ServerEnv {
  std::string outside;
  EscapeEnv() {
    outside = tmp / "outside";
    fs::create_directories(outside);
    WriteText(outside + "/secret.txt", "secret");
    fs::create_directories(workspace + "/sub");
    fs::create_directories(workspace + "/etc");
    WriteText(workspace + "/sub/ok.sql", "select 1;");
    // Has the same path inside the workspace as the system's file. The content "inner" shows which
    // of the two was read.
    WriteText(workspace + "/etc/passwd", "inner");
    fs::create_directory_symlink(outside, workspace + "/linkout");
    fs::create_symlink(outside + "/secret.txt", workspace + "/fileout");
    fs::create_symlink(outside + "/new.txt", workspace + "/dangling");
    fs::create_directory_symlink("sub", workspace + "/linkin");
    // A relative target is resolved from the folder holding the link: one step up from sub to the
    // workspace, the next to its parent.
    fs::create_directory_symlink("../../outside", workspace + "/sub/up");
  }
};

TEST(Files, ReadConfinementTable) {
  EscapeEnv env;
  struct Case {
    std::string rawPath;  // already URL-encoded
    int status;
    std::string want;  // content, or the error text
  };
  const std::string escapes = "path escapes the file root";
  // Dots that climb above the root stop there, so ../../etc/passwd means etc/passwd inside the
  // workspace and succeeds. Links are different: one leading outside is refused, one staying
  // inside works. Decoding happens once, so %252e%252e becomes the literal name %2e%2e, which is
  // not found. An encoded zero byte is refused, and a trailing slash after a file name is ignored.
  for (const auto& c : std::vector<Case>{
           {"../../etc/passwd", 200, "inner"},
           {"/etc/passwd", 200, "inner"},
           {"..%5C..%5Cetc%5Cpasswd", 200, "inner"},
           {"%2e%2e%2f%2e%2e%2fetc%2fpasswd", 200, "inner"},
           {"%2Fetc%2F.%2Fpasswd", 200, "inner"},
           {"linkin/ok.sql", 200, "select 1;"},
           {"linkin/../sub/ok.sql", 200, "select 1;"},
           {"linkout/secret.txt", 400, escapes},
           {"fileout", 400, escapes},
           {"sub/up/secret.txt", 400, escapes},
           {"sub/../../outside/secret.txt", 404, ""},  // that is <ws>/outside/secret.txt
           {"%252e%252e/etc/passwd", 404, ""},         // a folder named %2e%2e
           {"sub/ok.sql%00.txt", 400, escapes},
           {"etc/passwd/", 200, "inner"},
       }) {
    // The path goes in as it stands. Running it through Esc would encode the percent signs again
    // and test something else.
    auto res = env.Get("/api/files/read?path=" + c.rawPath);
    EXPECT_EQ(res.status, c.status) << c.rawPath << " " << res.body;
    if (c.status == 200) {
      EXPECT_EQ(J(res.body).at("content").as_string(), c.want) << c.rawPath;
    } else if (!c.want.empty()) {
      EXPECT_EQ(Err(res), c.want) << c.rawPath;
    }
  }
}

TEST(Files, ChangesNeverLandOutsideTheRoot) {
  EscapeEnv env;
  struct Case {
    std::string route, body;
  };
  // Each row passes through an outward link on at least one side. Rename and copy are tried in
  // both directions, because copying from a link would bring outside content in just as copying to
  // one would carry content out.
  for (const auto& c : std::vector<Case>{
           {"write", Body({{"path", "linkout/x.txt"}, {"content", "x"}})},
           {"write", Body({{"path", "fileout"}, {"content", "overwritten"}})},
           {"write", Body({{"path", "dangling"}, {"content", "created"}})},
           {"write", Body({{"path", "sub/up/new.txt"}, {"content", "created"}})},
           {"mkdir", Body({{"path", "linkout/newdir"}})},
           {"delete", Body({{"path", "linkout/secret.txt"}})},
           {"rename", Body({{"from", "linkout/secret.txt"}, {"to", "stolen.txt"}})},
           {"rename", Body({{"from", "sub/ok.sql"}, {"to", "linkout/ok.sql"}})},
           {"copy", Body({{"from", "fileout"}, {"to", "copy.txt"}})},
           {"copy", Body({{"from", "linkout"}, {"to", "copydir"}})},
           {"copy", Body({{"from", "sub"}, {"to", "linkout/sub"}})},
       }) {
    auto res = env.Post("/api/files/" + c.route, c.body);
    EXPECT_EQ(res.status, 400) << c.route << " " << c.body << " " << res.body;
    EXPECT_EQ(Err(res), "path escapes the file root") << c.body;
  }
  EXPECT_EQ(ReadText(env.outside + "/secret.txt"), "secret");
  // The complete listing is compared, so a new file, a new folder or a missing secret.txt would
  // each show.
  std::vector<std::string> outsideNow;
  for (const auto& e : fs::directory_iterator(env.outside)) outsideNow.push_back(e.path().filename());
  EXPECT_EQ(outsideNow, std::vector<std::string>{"secret.txt"});
  // The refused rename must leave its source where it was.
  EXPECT_TRUE(fs::exists(env.workspace + "/sub/ok.sql"));
  EXPECT_FALSE(fs::exists(env.workspace + "/stolen.txt"));
  EXPECT_FALSE(fs::exists(env.workspace + "/copy.txt"));

  // Links themselves can be renamed and deleted; what they point to stays.
  ASSERT_EQ(env.Post("/api/files/rename", Body({{"from", "fileout"}, {"to", "renamed-link"}})).status, 200);
  // The route acts on the link itself here, without following its last component, so the link
  // survives under its new name.
  EXPECT_TRUE(fs::is_symlink(env.workspace + "/renamed-link"));
  ASSERT_EQ(env.Post("/api/files/delete", Body({{"path", "linkout"}})).status, 200);
  // symlink_status looks at the link, not at its target. It would still report a link whose target
  // is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(env.workspace + "/linkout")));
  EXPECT_EQ(ReadText(env.outside + "/secret.txt"), "secret");
}

// The root itself is a link here. Resolved paths lie under ws while the configured root says
// wslink, and that must not be taken for an escape.
TEST(Files, RootReachedThroughALink) {
  TempDir real;
  fs::create_directories(real / "ws/sub");
  WriteText(real / "ws/sub/a.sql", "a");
  std::string link = real / "wslink";
  fs::create_directory_symlink(real / "ws", link);
  ServerEnv env(false, [&](server::Options& o) {
    o.Workspace = link;
    o.LocalDir = link + "/.quelt";
  });
  EXPECT_EQ(J(env.Get(ReadQ(env, "sub/a.sql")).body).at("content").as_string(), "a");
  EXPECT_EQ(env.Post("/api/files/write", Body({{"path", "sub/b.sql"}, {"content", "b"}})).status, 200);
  EXPECT_EQ(ReadText(real / "ws/sub/b.sql"), "b");
  // sub/.. comes down to the root itself, which has to be recognised after the path is cleaned and
  // not by its spelling.
  auto del = env.Post("/api/files/delete", Body({{"path", "sub/.."}}));
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(Err(del), "cannot delete the root folder");
  // The listing also proves that the refused deletion removed nothing.
  EXPECT_EQ(Paths(J(env.Get("/api/files").body)), (std::vector<std::string>{"sub/", "sub/a.sql", "sub/b.sql"}));
}

TEST(Files, ListingWalk) {
  ServerEnv env;
  const std::string& ws = env.workspace;
  // The walk skips .git, node_modules, vendor and .hidden, and also .cache one level down. src
  // stays empty to show that a folder is listed without any matching file.
  for (const char* d : {".git", "node_modules/pkg", "vendor", ".hidden", "src", "x/y", "deep/.cache"})
    fs::create_directories(ws + "/" + d);
  // Dot files are listed although dot folders are skipped. The last name holds the single byte E9,
  // which is not valid UTF-8, and has to come back as the replacement character because JSON
  // cannot carry it.
  for (const char* f : {".git/a.sql", "node_modules/pkg/a.sql", "vendor/a.sql", ".hidden/a.sql", "x/y/a.SQL",
                        "top.sql", ".env", "conf/.env.local", "conf/app.json", "notes.txt", "deep/.cache/c.sql",
                        "b.sql", "caf\xe9.sql"})
    WriteText(ws + "/" + f, "12345");
  fs::create_directory_symlink(ws, ws + "/loop");  // never entered

  auto res = env.Get("/api/files");
  ASSERT_EQ(res.status, 200) << res.body;
  auto v = J(res.body);
  EXPECT_EQ(v.at("workspace").as_string(), ws);
  EXPECT_EQ(v.at("glob").as_string(), "**/*.sql;**/*.env;**/*.env.*;**/*.json");
  EXPECT_FALSE(v.at("truncated").as_bool());
  // Names are sorted, with each folder right before its contents. a.SQL matches although the
  // patterns are in lower case, notes.txt matches none of them, and loop/ appears without anything
  // below it.
  EXPECT_EQ(Paths(v), (std::vector<std::string>{".env", "b.sql", "caf\uFFFD.sql", "conf/", "conf/.env.local", "conf/app.json",
                                                 "deep/", "loop/", "src/", "top.sql", "x/", "x/y/", "x/y/a.SQL"}));
  // Entry 1 is b.sql, and 5 is the length of "12345". Files carry no dir key, which Paths relies
  // on.
  EXPECT_EQ(v.at("files").as_array()[1].at("size").as_int64(), 5);
  EXPECT_FALSE(v.at("files").as_array()[1].as_object().contains("dir"));

  // The glob filters files only, so the same folders appear in each row. A single star does not
  // cross a slash: *.sql leaves out x/y/a.SQL. Spaces, a leading ./ and empty parts between
  // semicolons are ignored. Case does not matter, and a question mark also matches the invalid
  // byte.
  struct Case {
    std::string glob;
    std::vector<std::string> files;
  };
  for (const auto& c : std::vector<Case>{
           {" ./*.sql ;;", {"b.sql", "caf\uFFFD.sql", "conf/", "deep/", "loop/", "src/", "top.sql", "x/", "x/y/"}},
           {"**/*.txt", {"conf/", "deep/", "loop/", "notes.txt", "src/", "x/", "x/y/"}},
           {"x/**", {"conf/", "deep/", "loop/", "src/", "x/", "x/y/", "x/y/a.SQL"}},
           {"?op.sql", {"conf/", "deep/", "loop/", "src/", "top.sql", "x/", "x/y/"}},
           {"CAF?.SQL", {"caf\uFFFD.sql", "conf/", "deep/", "loop/", "src/", "x/", "x/y/"}},
           {"[a-z].sql", {"conf/", "deep/", "loop/", "src/", "x/", "x/y/"}},  // brackets are literal
       }) {
    auto lv = J(env.Get("/api/files?glob=" + Esc(c.glob)).body);
    EXPECT_EQ(Paths(lv), c.files) << c.glob;
    // The glob is echoed exactly as requested, with its spaces and empty parts.
    EXPECT_EQ(lv.at("glob").as_string(), c.glob);
  }
  // Nothing but separators: the default list.
  EXPECT_EQ(Paths(J(env.Get("/api/files?glob=" + Esc(";;;")).body)), Paths(v));

  // The scripts root lists SQL only, whatever the request asks for, and a
  // scripts folder that does not exist yet is an empty listing.
  auto scripts = J(env.Get("/api/files?root=scripts&glob=**/*.txt").body);
  // Null stands for the folder that does not exist yet; the answer is still an ordinary listing.
  EXPECT_TRUE(scripts.at("files").is_null());
  EXPECT_EQ(scripts.at("glob").as_string(), "**/*.sql");
  EXPECT_EQ(scripts.at("workspace").as_string(), env.srv->ScriptsPath());

  // The settings root can be read and written but not listed, so here it gets the same answer as a
  // name that does not exist.
  for (const auto& [q, err] : std::vector<std::pair<std::string, std::string>>{
           {"root=settings", "unknown file root \"settings\""},
           {"root=nope", "unknown file root \"nope\""},
           {"root=schema", "the schema root needs a connection"},
           {"root=schema&conn=0123456789abcdef", "connection not found"}}) {
    auto r = env.Get("/api/files?" + q);
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(Err(r), err) << q;
  }
}

TEST(Files, ListingCap) {
  ServerEnv env;
  fs::create_directories(env.workspace + "/a");
  fs::create_directories(env.workspace + "/b");
  // The zero-padded names sort in numeric order, so all of a/ comes before b/.
  for (int i = 0; i < 1999; ++i) WriteText(env.workspace + fmt::format("/a/{:04}.sql", i), "");
  WriteText(env.workspace + "/b/more.sql", "");
  auto v = J(env.Get("/api/files").body);
  auto files = Paths(v);
  // The folder a/ and its 1999 files make 2000 entries, which leaves no room for b/more.sql.
  EXPECT_TRUE(v.at("truncated").as_bool());
  ASSERT_EQ(files.size(), 2001u);  // "a/", 1999 files, then "b/" past the cap
  EXPECT_EQ(files.back(), "b/");
  std::filesystem::remove(env.workspace + "/b/more.sql");
  v = J(env.Get("/api/files").body);
  // The same 2001 entries are returned, but no file was left out this time. The flag therefore
  // reports dropped files and not the length of the list.
  EXPECT_FALSE(v.at("truncated").as_bool());
  EXPECT_EQ(Paths(v).size(), 2001u);
}

TEST(Files, ReadLimitsAndSettings) {
  ServerEnv env;
  // 8 << 20 is 8388608 bytes, the largest size that is still read. One byte more gives 413.
  std::string exact(8 << 20, 'a');
  WriteText(env.workspace + "/exact.json", exact);
  WriteText(env.workspace + "/over.json", exact + "b");
  // The literal is split because a b right after \xfe would be read as another hex digit. Each of
  // the two invalid bytes turns into a replacement character of its own when read.
  WriteText(env.workspace + "/bad.sql", std::string("a\xff\xfe" "b", 4));
  fs::create_directories(env.workspace + "/dir");

  auto res = env.Get(ReadQ(env, "exact.json"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(J(res.body).at("content").as_string().size(), exact.size());
  res = env.Get(ReadQ(env, "over.json"));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(Err(res), "file is too large to open in the editor");
  EXPECT_EQ(J(env.Get(ReadQ(env, "bad.sql")).body).at("content").as_string(), "a\uFFFD\uFFFDb");
  EXPECT_EQ(env.Get(ReadQ(env, "missing.sql")).status, 404);
  // A folder is found but cannot be read as a file, so the answer is 500 and not 404.
  EXPECT_EQ(env.Get(ReadQ(env, "dir")).status, 500);

  // The settings root: two files, missing ones read as an empty object.
  res = env.Get(ReadQ(env, "global/settings.json", "settings"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(J(res.body).at("content").as_string(), "{}\n");
  res = env.Get(ReadQ(env, "other.json", "settings"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Err(res), "unknown settings file");
  // The text holds a comment and a trailing comma, which strict JSON forbids. It must be stored
  // byte for byte, so that a user's comments survive.
  ASSERT_EQ(env.Post("/api/files/write", Body({{"root", "settings"}, {"path", "local/settings.json"},
                                               {"content", "{\n  // mine\n  \"a.b\": 1,\n}\n"}}))
                .status,
            200);
  EXPECT_EQ(ReadText(env.workspace + "/.quelt/settings.json"), "{\n  // mine\n  \"a.b\": 1,\n}\n");
  // The settings route accepts the same text. "a.b" is one key with a dot in its name, not a path
  // through two objects.
  EXPECT_EQ(J(env.Get("/api/settings").body).at("local").at("a.b").as_int64(), 1);
  ASSERT_EQ(env.Post("/api/files/write",
                     Body({{"root", "settings"}, {"path", "global/settings.json"}, {"content", "{}"}}))
                .status,
            200);
  EXPECT_EQ(ReadText(env.global + "/settings.json"), "{}");

  // Without a workspace, both the local settings file and the default root are refused, each with
  // a message of its own.
  ServerEnv bare(false);
  res = bare.Get(ReadQ(bare, "local/settings.json", "settings"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Err(res), "no settings file for this directory");
  res = bare.Get(ReadQ(bare, "a.sql"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Err(res), "no workspace directory; start quelt in a directory");
}

TEST(Files, WriteKeepsModeLinksAndCreatesParents) {
  ServerEnv env;
  const std::string& ws = env.workspace;
  WriteText(ws + "/secret.env", "A=1\n", 0600);
  WriteText(ws + "/linked.sql", "old");
  // Two names for one file. A write that put a new file in place of the old would separate them,
  // so the content has to go into the existing file.
  ASSERT_EQ(::link((ws + "/linked.sql").c_str(), (ws + "/hard.sql").c_str()), 0);
  fs::create_symlink("secret.env", ws + "/alias.env");

  // alias.env is written after secret.env and leads to it, so the final content there is A=3.
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"secret.env", "A=2\n"}, {"hard.sql", "new"}, {"alias.env", "A=3\n"}, {"new/dir/file.sql", "x"}}) {
    auto res = env.Post("/api/files/write", Body({{"path", path}, {"content", content}}));
    EXPECT_EQ(res.status, 200) << path << res.body;
  }
  struct stat st;
  ASSERT_EQ(::stat((ws + "/secret.env").c_str(), &st), 0);
  // Two writes went to this file, one directly and one through the link, and neither may widen its
  // owner-only mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(ws + "/secret.env"), "A=3\n");  // through the link
  EXPECT_TRUE(fs::is_symlink(ws + "/alias.env"));
  EXPECT_EQ(ReadText(ws + "/linked.sql"), "new");  // still one file
  ASSERT_EQ(::stat((ws + "/new/dir/file.sql").c_str(), &st), 0);
  // A new file gets 0644, in contrast to the kept mode above.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((ws + "/new/dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  for (const auto& e : fs::directory_iterator(ws))  // no temporary files left
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  auto res = env.Post("/api/files/write", "{\"path\": 5}");
  EXPECT_EQ(res.status, 400);
  res = env.Post("/api/files/write", Body({{"path", "dir-as-file"}, {"content", "x"}}));
  EXPECT_EQ(res.status, 200);
  // The parent of this path is now a regular file, so the folder needed for x cannot be made.
  res = env.Post("/api/files/write", Body({{"path", "dir-as-file/x"}, {"content", "x"}}));
  EXPECT_EQ(res.status, 500);
}

TEST(Files, ScriptsRoot) {
  ServerEnv env;
  // Takes the pairs of one request so that the root can be given in each call below.
  auto post = [&](const std::string& route, std::initializer_list<std::pair<const char*, std::string>> kv) {
    return env.Post("/api/files/" + route, Body(kv));
  };
  const std::string sqlOnly = "scripts are SQL files; the name must end in .sql";
  auto res = post("write", {{"root", "scripts"}, {"path", "notes.txt"}, {"content", "x"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Err(res), sqlOnly);
  // The ending is compared without regard to case, and the name is stored as it was typed.
  EXPECT_EQ(post("write", {{"root", "scripts"}, {"path", "notes.SQL"}, {"content", "x"}}).status, 200);
  EXPECT_EQ(ReadText(env.srv->ScriptsPath() + "/notes.SQL"), "x");
  // Folders need no .sql ending, neither when made nor when renamed or copied.
  EXPECT_EQ(post("mkdir", {{"root", "scripts"}, {"path", "folder"}}).status, 200);
  EXPECT_EQ(post("rename", {{"root", "scripts"}, {"from", "folder"}, {"to", "renamed"}}).status, 200);
  // Renaming a script away from .sql is refused, since the scripts listing shows SQL files and
  // would no longer show it.
  res = post("rename", {{"root", "scripts"}, {"from", "notes.SQL"}, {"to", "notes"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Err(res), sqlOnly);
  res = post("copy", {{"root", "scripts"}, {"from", "notes.SQL"}, {"to", "copy.txt"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Err(res), sqlOnly);
  EXPECT_EQ(post("copy", {{"root", "scripts"}, {"from", "renamed"}, {"to", "renamed2"}}).status, 200);
  // A missing source gives 404 in this root, while a rename in the workspace answers 500 for it.
  EXPECT_EQ(post("rename", {{"root", "scripts"}, {"from", "missing.sql"}, {"to", "x.sql"}}).status, 404);
  auto list = J(env.Get("/api/files?root=scripts").body);
  // notes.SQL still has its own name, so the refused rename changed nothing.
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"notes.SQL", "renamed/", "renamed2/"}));
}

TEST(Files, RenameCopyDelete) {
  ServerEnv env;
  const std::string& ws = env.workspace;
  fs::create_directories(ws + "/a/inner");
  WriteText(ws + "/a/inner/one.sql", "1");
  WriteText(ws + "/a/.env", "SECRET=1\n", 0600);
  WriteText(ws + "/a/run.sh", "#!/bin/sh\n", 0755);
  // The target is relative to the link's folder, which is what lets a copied folder refer to its
  // own copy of the file.
  fs::create_symlink("inner/one.sql", ws + "/a/link.sql");
  WriteText(ws + "/private.env", "P=1\n", 0600);
  WriteText(ws + "/taken.sql", "t");

  auto post = [&](const std::string& route, std::initializer_list<std::pair<const char*, std::string>> kv) {
    return env.Post("/api/files/" + route, Body(kv));
  };
  // An empty error text means that just the status is checked.
  struct Case {
    std::string route;
    std::vector<std::pair<const char*, std::string>> body;
    int status;
    std::string error;
  };
  // The root is recognised in several spellings: empty, a slash and two dots. An existing target
  // is refused with 409, not overwritten. Deleting something missing and making a folder twice
  // both succeed, so these requests can be repeated. A missing source, however, is an error for
  // copy and for rename.
  const std::vector<Case> cases = {
      {"copy", {{"from", "a"}, {"to", "a/b"}}, 400, "cannot copy a folder into itself"},
      {"copy", {{"from", "a"}, {"to", "a"}}, 400, "cannot copy a folder into itself"},
      {"copy", {{"from", ""}, {"to", "x"}}, 400, "cannot copy the root folder"},
      {"copy", {{"from", "a/inner/one.sql"}, {"to", "taken.sql"}}, 409, "a file with that name already exists"},
      {"copy", {{"from", "missing"}, {"to", "x"}}, 400, ""},
      {"rename", {{"from", "/"}, {"to", "x"}}, 400, "cannot rename the root folder"},
      {"rename", {{"from", "a/inner/one.sql"}, {"to", "taken.sql"}}, 409, "a file with that name already exists"},
      {"rename", {{"from", "missing.sql"}, {"to", "x.sql"}}, 500, ""},
      {"delete", {{"path", ".."}}, 400, "cannot delete the root folder"},
      {"delete", {{"path", "does/not/exist"}}, 200, ""},
      {"mkdir", {{"path", "m/n"}}, 200, ""},
      {"mkdir", {{"path", "m/n"}}, 200, ""},
  };
  for (const auto& c : cases) {
    // Body takes an initializer list, which cannot be made from the vector in a row, so the object
    // is filled here.
    json::object o;
    for (const auto& [k, v] : c.body) o[k] = v;
    auto res = env.Post("/api/files/" + c.route, json::serialize(o));
    EXPECT_EQ(res.status, c.status) << c.route << " " << json::serialize(o) << " " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Err(res), c.error);
    }
  }
  EXPECT_TRUE(fs::is_directory(ws + "/m/n"));

  // A folder copy: contents, links as links, modes never widened.
  ASSERT_EQ(post("copy", {{"from", "a"}, {"to", "ab"}}).status, 200);
  EXPECT_EQ(ReadText(ws + "/ab/inner/one.sql"), "1");
  EXPECT_TRUE(fs::is_symlink(ws + "/ab/link.sql"));
  // The target text is unchanged, so the copied link leads to ab/inner/one.sql and not back into
  // a.
  EXPECT_EQ(fs::read_symlink(ws + "/ab/link.sql"), "inner/one.sql");
  // The umask can be read only by setting it, so it is set to 0 for a moment and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((ws + "/ab/.env").c_str(), &st), 0);
  // The expected mode is the source's mode less the umask bits. With a umask of 022, 0600 stays
  // 0600, and the 0755 of the script below stays 0755.
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
  ASSERT_EQ(::stat((ws + "/ab/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  // One file: 0644, but an owner-only file stays owner-only.
  ASSERT_EQ(post("copy", {{"from", "private.env"}, {"to", "copies/private.env"}}).status, 200);
  ASSERT_EQ(::stat((ws + "/copies/private.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(post("copy", {{"from", "taken.sql"}, {"to", "copies/taken.sql"}}).status, 200);
  ASSERT_EQ(::stat((ws + "/copies/taken.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  // The folders moved and deeper do not exist beforehand, so the rename has to create the parents
  // of its target.
  ASSERT_EQ(post("rename", {{"from", "ab"}, {"to", "moved/deeper/ab"}}).status, 200);
  EXPECT_EQ(ReadText(ws + "/moved/deeper/ab/inner/one.sql"), "1");
  EXPECT_FALSE(fs::exists(ws + "/ab"));
  ASSERT_EQ(post("delete", {{"path", "moved"}}).status, 200);
  EXPECT_FALSE(fs::exists(ws + "/moved"));
  // The copy was renamed and deleted, and the folder it came from must still be whole.
  EXPECT_TRUE(fs::exists(ws + "/a/inner/one.sql"));
}

// Sends the changing requests to a root that may not be changed and then to one that knows just
// one of them.
TEST(Files, ReadOnlyAndUnknownRoots) {
  ServerEnv env;
  const std::string ro = "the schema snapshot is read only; refresh it from the database instead";
  const std::string unknown = "unknown file root \"settings\"";
  for (const auto& [route, body] : std::vector<std::pair<std::string, json::object>>{
           {"write", {{"path", "a.sql"}, {"content", "x"}}},
           {"mkdir", {{"path", "d"}}},
           {"rename", {{"from", "a"}, {"to", "b"}}},
           {"copy", {{"from", "a"}, {"to", "b"}}},
           {"delete", {{"path", "a"}}}}) {
    // The table row is const, so a copy takes the root, and the same copy is reused for the second
    // request.
    json::object b = body;
    b["root"] = "schema";
    auto res = env.Post("/api/files/" + route, json::serialize(b));
    EXPECT_EQ(res.status, 400) << route;
    EXPECT_EQ(Err(res), ro) << route;
    // Writing is the one change the settings root supports, so that route would not answer with an
    // unknown root.
    if (route == "write") continue;
    b["root"] = "settings";
    res = env.Post("/api/files/" + route, json::serialize(b));
    EXPECT_EQ(res.status, 400) << route;
    EXPECT_EQ(Err(res), unknown) << route;
  }
}

// The snapshot files are put in place by hand, and the connection is merely saved, so no database
// is contacted.
TEST(Files, SchemaRoot) {
  ServerEnv env;
  config::Connection c;
  c.Name = "snap";
  c.Host = "127.0.0.1";
  c.Port = 5432;
  c.Database = "app";
  c.User = "u";
  auto saved = env.store->Save(c);
  ASSERT_TRUE(saved) << saved.error().Message();
  // The folder is worked out by the same manager class and from the saved connection, so the test
  // does not repeat the layout.
  std::string dir = schemasnap::Manager(env.global).CurrentDir(schemasnap::Manager::Key(*saved));
  fs::create_directories(dir + "/public/tables");
  WriteText(dir + "/public/tables/users.sql", "create table users();");
  WriteText(dir + "/_meta.json", "{}");

  auto v = J(env.Get("/api/files?root=schema&conn=" + Esc(saved->ID)).body);
  EXPECT_EQ(v.at("workspace").as_string(), dir);
  // _meta.json lies in the same folder but does not appear in the listing.
  EXPECT_EQ(Paths(v), (std::vector<std::string>{"public/", "public/tables/", "public/tables/users.sql"}));
  auto res = env.Get("/api/files/read?root=schema&conn=" + Esc(saved->ID) + "&path=public/tables/users.sql");
  EXPECT_EQ(J(res.body).at("content").as_string(), "create table users();");
  res = env.Get("/api/files/read?root=schema&conn=ffffffffffffffff&path=x.sql");
  // Reading with an unknown connection gives 400, while listing with one gives 404; the message is
  // the same.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Err(res), "connection not found");
}

}  // namespace
}  // namespace quelt::testing
