// A throwaway database on the test cluster for the one-shot query, edit,
// schema, plan and activity tests, and plain libpq connections to it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include "db/pg/conn.h"
#include "db/pg/io.h"
#include "base/context.h"
#include "config/connection.h"
#include "db/pg/handles.h"
#include "support/support.h"

namespace quelt::db::testing {

// A libpq connection to database db of the test cluster (no read-only
// parameter, UTF-8). extra: additional keyword/value pairs.
inline PgConn RawConnect(const std::string& db,
                         const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  config::Connection t = quelt::testing::TestPg();
  std::vector<std::string> k = {"host", "port", "user", "dbname", "sslmode", "client_encoding"};
  std::vector<std::string> v = {t.Host, std::to_string(t.Port), t.User, db, "disable", "UTF8"};
  for (const auto& [a, b] : extra) {
    k.push_back(a);
    v.push_back(b);
  }
  std::vector<const char*> kp, vp;
  for (size_t i = 0; i < k.size(); ++i) {
    kp.push_back(k[i].c_str());
    vp.push_back(v[i].c_str());
  }
  kp.push_back(nullptr);
  vp.push_back(nullptr);
  PgConn c(PQconnectdbParams(kp.data(), vp.data(), 0));
  // Server warnings ("there is already a transaction in progress") are
  // expected in these tests and would only clutter the output.
  PQsetNoticeReceiver(c.get(), [](void*, const PGresult*) {}, nullptr);
  return c;
}

// A bare connection as the engine's connection type. Like the connections
// quelt makes, it hands notices to a NoticeTap (a read-only run's plan
// arrives as one).
inline std::unique_ptr<pg::Conn> Wrap(PgConn raw) {
  auto c = std::make_unique<pg::Conn>(raw.release());
  PQsetNoticeReceiver(*c, [](void* a, const PGresult* r) { TapNotice(*static_cast<pg::Conn*>(a), r); }, c.get());
  return c;
}

// Runs sql (simple protocol) and fails the test on an error.
inline void MustExec(PGconn* c, const std::string& sql) {
  PgResult r(PQexec(c, sql.c_str()));
  ExecStatusType st = PQresultStatus(r.get());
  ASSERT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
      << sql << ": " << PQresultErrorMessage(r.get());
}

// The single value of a query, "<null>" for NULL, "<error: ...>" on failure.
inline std::string Scalar(PGconn* c, const std::string& sql) {
  PgResult r(PQexec(c, sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return "<error: " + std::string(PQresultErrorMessage(r.get())) + ">";
  if (PQntuples(r.get()) < 1) return "<no row>";
  if (PQgetisnull(r.get(), 0, 0)) return "<null>";
  return PQgetvalue(r.get(), 0, 0);
}

// A fresh database, dropped (with force) when the object goes away.
class TempDatabase {
 public:
  TempDatabase() {
    static std::atomic<int> seq{0};
    name_ = fmt::format("dbquery_{}_{}_{}", getpid(), seq++, std::rand() % 100000);
    PgConn admin = RawConnect(quelt::testing::TestPg().Database);
    if (PQstatus(admin.get()) != CONNECTION_OK) {
      ADD_FAILURE() << "connect: " << PQerrorMessage(admin.get());
      return;
    }
    MustExec(admin.get(), "create database " + name_);
    conn_ = Wrap(RawConnect(name_));
    if (PQstatus(*conn_) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(*conn_);
  }
  ~TempDatabase() {
    conn_.reset();
    PgConn admin = RawConnect(quelt::testing::TestPg().Database);
    PgResult r(PQexec(admin.get(), ("drop database if exists " + name_ + " with (force)").c_str()));
  }
  const std::string& name() const { return name_; }
  pg::Conn& conn() const { return *conn_; }
  // The test cluster's record pointed at this database.
  config::Connection Connection() const {
    config::Connection c = quelt::testing::TestPg();
    c.Database = name_;
    c.ID = "test-" + name_;
    return c;
  }
  // Another connection to this database.
  std::unique_ptr<pg::Conn> Connect(const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    return Wrap(RawConnect(name_, extra));
  }

 private:
  std::string name_;
  std::unique_ptr<pg::Conn> conn_;
};

}  // namespace quelt::db::testing
