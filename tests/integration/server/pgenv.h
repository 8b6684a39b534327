// A server whose environment connection is the test cluster, with helpers
// to open a session and run a query stream over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.h"

namespace quelt::testing {

// Runs one statement on the test cluster as the superuser.
inline void Admin(const std::string& sql) {
  auto c = TestPg();
  std::string info = fmt::format("host={} port={} user={} dbname={}", c.Host, c.Port, c.User, c.Database);
  PGconn* pc = PQconnectdb(info.c_str());
  ASSERT_EQ(PQstatus(pc), CONNECTION_OK) << PQerrorMessage(pc);
  PGresult* r = PQexec(pc, sql.c_str());
  EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
      << sql << ": " << PQerrorMessage(pc);
  PQclear(r);
  PQfinish(pc);
}

struct PgEnv : ServerEnv {
  // cloud, when given, stands in for the cloud-sync state.
  explicit PgEnv(std::optional<config::Connection> env = std::nullopt,
                 std::shared_ptr<server::CloudState> cloud = nullptr)
      : ServerEnv(true, [&](server::Options& o) {
          config::Connection c = env ? *env : TestPg();
          c.ID = "env";
          c.Name = c.Database + " (env)";
          o.EnvConnection = c;
          if (cloud) o.Cloud = cloud;
        }) {}

  std::string Create(const std::string& owner = "tab", const std::string& label = "q.sql",
                     const std::string& conn = "env") {
    boost::json::object body{{"connectionId", conn}, {"owner", owner}, {"label", label}};
    auto res = Post("/api/sessions", boost::json::serialize(body));
    if (res.status != 200) {
      ADD_FAILURE() << res.status << " " << res.body;
      return "";
    }
    return std::string(J(res.body).at("sessionId").as_string());
  }

  // The records of one query stream (status 200), or the error answer.
  struct Run {
    int status = 0;
    std::vector<boost::json::object> records;
    boost::json::value error;
  };
  Run Query(const std::string& sid, const std::string& sql, boost::json::object spool = {}) {
    boost::json::object body{{"sql", sql}};
    if (!spool.empty()) body["spool"] = std::move(spool);
    auto res = Post("/api/sessions/" + sid + "/query", boost::json::serialize(body));
    Run run;
    run.status = res.status;
    if (res.status != 200) {
      run.error = J(res.body);
      return run;
    }
    EXPECT_EQ(res.Header("Content-Type"), "application/x-ndjson");
    size_t pos = 0;
    while (pos < res.body.size()) {
      size_t nl = res.body.find('\n', pos);
      run.records.push_back(J(res.body.substr(pos, nl - pos)).as_object());
      pos = nl + 1;
    }
    return run;
  }
};

}  // namespace quelt::testing
