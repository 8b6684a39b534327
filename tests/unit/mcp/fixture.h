// A store in a temporary directory, an engine and an MCP server over them,
// and a way to feed the stdio transport whole input texts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/store.h"
#include "db/session/engine.h"
#include "db/session/run_record.h"
#include "mcp/server.h"
#include "secrets/keyring.h"
#include "support/support.h"

namespace quelt::mcptest {

using quelt::testing::TempDir;

// A reader over a fixed text that hands it out in pieces of at most `chunk`
// bytes, as a pipe would.
inline mcp::ReadFn TextReader(std::string text, size_t chunk = 1 << 20) {
  auto pos = std::make_shared<size_t>(0);
  auto data = std::make_shared<std::string>(std::move(text));
  return [pos, data, chunk](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min({n, chunk, data->size() - *pos});
    std::copy_n(data->data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

class McpFixture : public ::testing::Test {
 protected:
  void SetUp() override { Open(false); }

  void Open(bool readOnly) {
    auto s = config::NewStore(dir_ / "global", secrets::NewFileKeyring(dir_ / "vault.key"));
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
    engine_ = std::make_shared<db::Engine>(readOnly);
    engine_->SetRunObserver(db::RunHistory(store_));  // as `quelt mcp` does
    server_ = std::make_unique<mcp::Server>(store_, engine_, readOnly, "v9.9.9");
  }

  // Serves the text and gives everything written to the output.
  std::string Run(const std::string& input, base::Status* result = nullptr) {
    std::string out;
    auto st = server_->Serve(base::Context(), TextReader(input), [&](std::string_view d) {
      out.append(d);
      return base::Status{};
    });
    if (result) *result = st;
    else EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  // The reply line of one request line (without its line feed).
  std::string One(const std::string& line) {
    std::string out = Run(line + "\n");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string SessionDir() const { return dir_ / "global/mcp-sessions"; }

  TempDir dir_;
  std::shared_ptr<config::Store> store_;
  std::shared_ptr<db::Engine> engine_;
  std::unique_ptr<mcp::Server> server_;
};

}  // namespace quelt::mcptest
