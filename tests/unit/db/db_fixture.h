// Sessions on the test cluster and a recorder of the records a run emits.
#pragma once

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "db/exec/stream.h"
#include "db/session/conn.h"
#include "db/pg/io.h"
#include "db/pg/records.h"
#include "support/support.h"

namespace quelt::db::testing {

// Every record of a run, as the JSON the stream would carry.
struct Recorder {
  std::vector<boost::json::object> records;
  EmitFn Emit() {
    return [this](const Event& e) -> base::Status {
      records.push_back(ToJSON(e));
      return {};
    };
  }
  // "start:1 rows:0+100 end:1 ..." for comparing record sequences. Progress
  // records depend on timing (every 250 ms), so they are left out here.
  std::string Shape() const {
    std::string s;
    for (const auto& r : records) {
      std::string t(r.at("type").as_string());
      if (t == "progress") continue;
      if (!s.empty()) s += ' ';
      s += t;
      if (t == "start" || t == "end" || t == "error" || t == "notice")
        s += fmt::format(":{}", r.at("statement").as_int64());
      if (t == "rows")
        s += fmt::format(":{}+{}", r.at("offset").as_int64(), r.at("rows").as_array().size());
    }
    return s;
  }
  std::vector<boost::json::object> OfType(const std::string& t) const {
    std::vector<boost::json::object> out;
    for (const auto& r : records)
      if (r.at("type").as_string() == t) out.push_back(r);
    return out;
  }
};

inline std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quelt::testing::HavePg()) GTEST_SKIP() << "no test cluster (run ./scripts/test)";
    conn_ = quelt::testing::TestPg();
    conn_.ID = "conn-" + NewID().substr(0, 8);
  }
  std::shared_ptr<Session> Open(const std::string& app = "quelt test") {
    auto s = engine_.CreateSession(base::Context(), "tab", app, conn_);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? s->session : nullptr;
  }
  // One value from a separate plain connection (to watch sessions from the
  // outside).
  std::string Scalar(const std::string& sql) {
    std::string out;
    auto st = WithConn(engine_, base::Context(), conn_, [&](const base::Context& ctx, quelt::db::pg::Conn& c) -> base::Status {
      auto r = Exec(ctx, c, sql);
      if (!r) return std::unexpected(r.error());
      if (PQntuples(r->get()) > 0 && !PQgetisnull(r->get(), 0, 0)) out = PQgetvalue(r->get(), 0, 0);
      return {};
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return out;
  }
  StreamResult Run(Session& s, Recorder& rec, const std::string& sql, int window = 0,
                   SpoolCaps caps = {}) {
    if (caps.Dir.empty()) caps.Dir = tmp_.path();
    return quelt::db::StreamQuery(s, base::Context(), sql, rec.Emit(), window, caps);
  }

  Engine engine_;
  config::Connection conn_;
  quelt::testing::TempDir tmp_;
};

}  // namespace quelt::db::testing
