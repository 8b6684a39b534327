// The embedded application's handler over a small fake build.
#include <gtest/gtest.h>

#include "fixture.h"
#include "server/http/ui.h"

namespace quelt::testing {
namespace {

// Drives the server's page handler over HTTP with four small in-memory files. UiEnv hands the
// table to a server, and the tests compare status, headers and body with the same constants. A
// known path gives its file, while other paths in the table of cases give the page with status
// 200. Further tests cover the index redirect, byte ranges, HEAD and the build's own embedded
// files.
const char kIndex[] = "<!doctype html><html><body>app</body></html>";
const char kScript[] = "console.log('0123456789');";
const char kStyle[] = "body{color:red}";
const char kFont[] = "wOF2....";

// Sizes are sizeof minus one, so the terminating NUL is not served; the script counts 26 bytes,
// and the range tests rely on that.
const server::EmbeddedFile kFiles[] = {
    {"assets/app-1a2b.js", "text/javascript; charset=utf-8", reinterpret_cast<const unsigned char*>(kScript),
     sizeof kScript - 1},
    {"assets/codicon.woff2", "font/woff2", reinterpret_cast<const unsigned char*>(kFont), sizeof kFont - 1},
    {"assets/style-3c4d.css", "text/css; charset=utf-8", reinterpret_cast<const unsigned char*>(kStyle),
     sizeof kStyle - 1},
    {"index.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(kIndex), sizeof kIndex - 1},
};

struct UiEnv : ServerEnv {
  UiEnv() : ServerEnv(true, [](server::Options& o) { o.UIFiles = kFiles; }) {}
};

TEST(Ui, ServesFilesWithTheirTypesAndThePageForEverythingElse) {
  UiEnv env;
  struct Case {
    std::string path, type, body;
  };
  // The last six paths name no file: directories, a missing asset, an application route, an
  // unknown API path and a path with dot segments. Each must still answer 200 with the page, not a
  // listing or a 404.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", kIndex},
      {"/assets/app-1a2b.js", "text/javascript; charset=utf-8", kScript},
      {"/assets/style-3c4d.css", "text/css; charset=utf-8", kStyle},
      {"/assets/codicon.woff2", "font/woff2", kFont},
      {"/assets/", "text/html; charset=utf-8", kIndex},
      {"/assets", "text/html; charset=utf-8", kIndex},
      {"/assets/missing.js", "text/html; charset=utf-8", kIndex},
      {"/connections/42", "text/html; charset=utf-8", kIndex},
      {"/api/unknown", "text/html; charset=utf-8", kIndex},
      {"/../etc/passwd", "text/html; charset=utf-8", kIndex},
  };
  for (const auto& c : cases) {
    auto res = env.Get(c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_FALSE(res.Has("Last-Modified")) << c.path;
    EXPECT_FALSE(res.Has("Cache-Control")) << c.path;
  }
}

TEST(Ui, IndexHtmlIsRedirectedToItsDirectory) {
  UiEnv env;
  auto res = env.Get("/index.html");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.Header("Location"), "/");
}

TEST(Ui, ByteRanges) {
  UiEnv env;
  const std::string script = kScript;
  auto res = env.Get("/assets/app-1a2b.js", {"Range: bytes=0-6"});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, "console");
  EXPECT_EQ(res.Header("Content-Range"), fmt::format("bytes 0-6/{}", script.size()));
  EXPECT_EQ(res.Header("Content-Type"), "text/javascript; charset=utf-8");

  // A suffix range counts from the end: the last 3 of 26 bytes are offsets 23 to 25.
  res = env.Get("/assets/app-1a2b.js", {"Range: bytes=-3"});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, "');");

  res = env.Get("/assets/app-1a2b.js", {"Range: bytes=13-"});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, script.substr(13));

  // Offset 5000 lies past the end, so no byte can be sent; the 416 answer still tells the full
  // size after the asterisk.
  res = env.Get("/assets/app-1a2b.js", {"Range: bytes=5000-"});
  EXPECT_EQ(res.status, 416);
  EXPECT_EQ(res.Header("Content-Range"), fmt::format("bytes */{}", script.size()));

  res = env.Get("/assets/app-1a2b.js", {"Range: bytes=0-1,3-4"});
  EXPECT_EQ(res.status, 206);
  std::string type = res.Header("Content-Type");
  // A rfind that may only match at position 0 is a prefix test; the boundary itself is picked by
  // the server, so it is read from the header.
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_NE(res.body.find("--" + boundary + "\r\n"), std::string::npos);
  // The blank line ends a part's headers, so this matches a part whose whole content is bytes 0
  // and 1; the next check does the same for bytes 3 and 4.
  EXPECT_NE(res.body.find("\r\n\r\nco\r\n"), std::string::npos);
  EXPECT_NE(res.body.find("\r\n\r\nso\r\n"), std::string::npos);
  EXPECT_NE(res.body.find("--" + boundary + "--"), std::string::npos);

  // A HEAD answer has no body but must announce the length a GET would send, 15 bytes for the
  // style sheet.
  HttpConn c(env.port);
  c.Send(RequestText("HEAD", "/assets/style-3c4d.css", fmt::format("127.0.0.1:{}", env.port)));
  auto head = c.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(sizeof kStyle - 1));
}

TEST(Ui, TheBuiltInPageIsThere) {
  // Whatever the build embedded (the app or the minimal page) answers /.
  ServerEnv env;
  auto res = env.Get("/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("<html"), std::string::npos);
  EXPECT_FALSE(server::EmbeddedFiles().empty());
}

}  // namespace
}  // namespace quelt::testing
