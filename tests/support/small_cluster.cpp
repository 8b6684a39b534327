#include "support/small_cluster.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace quelt::testing {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The command as the account that owns the cluster.
std::string As(const std::string& cmd) {
  return ::geteuid() == 0 ? "runuser -u postgres -- " + cmd : cmd;
}

}  // namespace

SmallCluster::SmallCluster(int maxConnections) {
  char tmpl[] = "/tmp/quelt-small-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  if (::geteuid() == 0 && std::system(fmt::format("chown postgres:postgres {}", dir_).c_str()) != 0) {
    error_ = "chown failed";
    return;
  }
  port_ = FreePort();
  std::string init = As(fmt::format("{}/initdb -D {}/data -U postgres -A trust -E UTF8 --locale=C.UTF-8 >{}/initdb.log 2>&1",
                                    kBin, dir_, dir_));
  if (std::system(init.c_str()) != 0) {
    error_ = "initdb failed (see " + dir_ + "/initdb.log)";
    return;
  }
  std::string start = As(fmt::format(
      "{}/pg_ctl -D {}/data -l {}/server.log -w -t 120 -o \"-p {} -k {} -c listen_addresses=127.0.0.1 "
      "-c max_connections={} -c fsync=off -c synchronous_commit=off -c full_page_writes=off\" start >/dev/null",
      kBin, dir_, dir_, port_, dir_, maxConnections));
  if (std::system(start.c_str()) != 0) {
    error_ = "pg_ctl start failed (see " + dir_ + "/server.log)";
    return;
  }
  started_ = true;
}

SmallCluster::~SmallCluster() {
  if (started_)
    (void)std::system(As(fmt::format("{}/pg_ctl -D {}/data -m immediate -w stop >/dev/null 2>&1", kBin, dir_)).c_str());
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

config::Connection SmallCluster::Connection() const {
  config::Connection c;
  c.ID = "small";
  c.Name = "small";
  c.Host = "127.0.0.1";
  c.Port = port_;
  c.User = "postgres";
  c.Database = "postgres";
  c.SSLMode = "disable";
  return c;
}

}  // namespace quelt::testing
