// A PostgreSQL cluster of the test's own, started with few connections, for
// tests that fill a server's connection slots: the shared test cluster
// serves many tests at once and must never be filled. Started on loopback
// at a free port (as the postgres account when the test runs as root) and
// stopped with its directory removed at the end of the test.
#pragma once

#include <string>

#include "config/connection.h"

namespace quelt::testing {

class SmallCluster {
 public:
  // Initialises and starts the cluster; Ok() tells whether it runs (the
  // reason is Error()).
  explicit SmallCluster(int maxConnections);
  ~SmallCluster();
  SmallCluster(const SmallCluster&) = delete;
  SmallCluster& operator=(const SmallCluster&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  // The superuser's connection to its postgres database.
  config::Connection Connection() const;

 private:
  std::string dir_, error_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace quelt::testing
