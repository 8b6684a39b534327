// Throwaway databases on the test cluster for the export and import tests,
// plain libpq helpers to fill and inspect them from outside the code under
// test, and their schema as pg_dump writes it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "config/connection.h"
#include "db/pg/handles.h"
#include "db/dump/tools.h"
#include "support/support.h"

namespace quelt::db::testing {

inline db::PgConn Connect(const config::Connection& c) {
  std::string port = std::to_string(c.Port);
  const char* kw[] = {"host", "port", "user", "dbname", "sslmode", nullptr};
  const char* val[] = {c.Host.c_str(), port.c_str(), c.User.c_str(), c.Database.c_str(), "disable", nullptr};
  return db::PgConn(PQconnectdbParams(kw, val, 0));
}

// Runs sql (several statements allowed); gives the first column of the
// first row of the last result, or "error: ..." when something failed.
inline std::string Sql(const config::Connection& c, const std::string& sql) {
  auto conn = Connect(c);
  if (PQstatus(conn.get()) != CONNECTION_OK) return std::string("error: ") + PQerrorMessage(conn.get());
  db::PgResult r(PQexec(conn.get(), sql.c_str()));
  ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return std::string("error: ") + PQerrorMessage(conn.get());
  if (st == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 && !PQgetisnull(r.get(), 0, 0))
    return PQgetvalue(r.get(), 0, 0);
  return "";
}

// Creates databases with unique names and drops them when it goes away.
class Databases {
 public:
  ~Databases() {
    auto admin = quelt::testing::TestPg();
    for (const auto& name : names_) {
      auto conn = Connect(admin);
      std::string q = fmt::format("drop database if exists {} with (force)", Quoted(name));
      db::PgResult r(PQexec(conn.get(), q.c_str()));
    }
  }
  // A fresh empty database (a copy of template0) whose name starts with
  // "qexp_" and holds `tag`.
  config::Connection Create(const std::string& tag) {
    static std::atomic<int> n{0};
    std::string name = fmt::format("qexp_{}_{}_{}", ::getpid(), n++, tag);
    auto admin = quelt::testing::TestPg();
    std::string r = Sql(admin, fmt::format("create database {} template template0 encoding 'UTF8'", Quoted(name)));
    EXPECT_EQ(r, "") << name;
    names_.push_back(name);
    auto c = admin;
    c.ID = "exp-" + name;
    c.Database = name;
    return c;
  }

  static std::string Quoted(const std::string& name) {
    std::string q = "\"";
    for (char ch : name) {
      if (ch == '"') q += '"';
      q += ch;
    }
    return q + "\"";
  }

 private:
  std::vector<std::string> names_;
};

// pg_dump of the test cluster's major version, else the one on PATH (empty
// when there is none).
inline std::string PgDumpPath() {
  const char* pinned = "/usr/lib/postgresql/15/bin/pg_dump";
  if (::access(pinned, X_OK) == 0) return pinned;
  return DetectTools().pgDump;
}

inline std::string PsqlPath() {
  const char* pinned = "/usr/lib/postgresql/15/bin/psql";
  if (::access(pinned, X_OK) == 0) return pinned;
  return DetectTools().psql;
}

// What `psql -1 -f` made of a script: whether it ran whole, and the line
// and text of the error it stopped at ("psql:FILE:LINE: ERROR:  text").
struct PsqlRun {
  bool ok = false;
  int line = 0;
  std::string error;
};
inline PsqlRun RunPsql(const std::string& psql, const config::Connection& c, const std::string& script) {
  std::string cmd = fmt::format("'{}' -X -q -1 -v ON_ERROR_STOP=1 -o /dev/null -h '{}' -p {} -U '{}' -d '{}' -f '{}' 2>&1",
                                psql, c.Host, c.Port, c.User, c.Database, script);
  PsqlRun out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string msg;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) msg.append(buf, n);
  out.ok = ::pclose(p) == 0;
  const std::string head = "psql:" + script + ":";
  if (size_t at = msg.find(head); at != std::string::npos) {
    out.line = std::atoi(msg.c_str() + at + head.size());
    if (size_t e = msg.find(": ERROR:  ", at); e != std::string::npos)
      out.error = msg.substr(e + 10, msg.find('\n', e) - (e + 10));
  }
  return out;
}

// pg_dump -s of the database without ownership and privileges, and without
// the lines that differ from run to run.
inline std::string SchemaDump(const std::string& pg_dump, const config::Connection& c,
                              const quelt::testing::TempDir& dir) {
  std::string out = dir / (c.Database + ".schema.sql");
  std::string cmd = fmt::format("'{}' -s --no-owner --no-privileges -h '{}' -p {} -U '{}' -d '{}' -f '{}' 2>&1",
                                pg_dump, c.Host, c.Port, c.User, c.Database, out);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string msg;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) msg.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) return "pg_dump failed: " + msg;
  std::istringstream in(quelt::testing::ReadText(out));
  std::string kept, line;
  while (std::getline(in, line)) {
    if (line.rfind("\\restrict", 0) == 0 || line.rfind("\\unrestrict", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

// Sets an environment variable for the life of the object (nullptr unsets).
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) {
      had_ = true;
      old_ = v;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace quelt::db::testing
