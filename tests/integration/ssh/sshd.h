// A throwaway OpenSSH server for the tunnel tests: sshd on a free loopback
// port with a fresh host key and an authorized_keys file of its own, an
// optional ssh-agent, and a fake HOME whose .ssh/known_hosts the tests fill.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "config/connection.h"
#include "support/support.h"

namespace quelt::testing {

class Sshd {
 public:
  // Starts sshd; null (with *why set) when this machine cannot run one
  // (no sshd binary, not root, no loopback port).
  static std::unique_ptr<Sshd> Start(std::string* why);
  ~Sshd();

  int port() const { return port_; }
  const std::string& dir() const { return tmp_.path(); }
  // The account the tests log in as (ours: root in CI).
  const std::string& user() const { return user_; }
  // Key files: a plain one and one protected by Passphrase(); both listed
  // in authorized_keys. Other() is a valid key that is not authorized.
  std::string PlainKey() const { return tmp_ / "id_plain"; }
  std::string EncryptedKey() const { return tmp_ / "id_enc"; }
  std::string OtherKey() const { return tmp_ / "id_other"; }
  static const char* Passphrase() { return "open sesame"; }
  // Password login works only where sshd runs in a private mount namespace
  // that gives the account this password; the machine's accounts are never
  // touched.
  bool HavePassword() const { return have_password_; }
  static const char* Password() { return "tunnel-test-pw"; }

  // The server's public host key ("ssh-ed25519 AAAA...") and a different
  // key of the same type (for the mismatch case).
  std::string HostKey() const;
  std::string ForeignHostKey() const;
  // The fake HOME and its known_hosts path; SetHome points HOME at it.
  std::string Home() const { return tmp_ / "home"; }
  std::string KnownHosts() const { return tmp_ / "home/.ssh/known_hosts"; }
  void WriteKnownHosts(const std::string& text) const;
  // "[127.0.0.1]:<port> <host key>".
  std::string KnownHostsLine() const;

  // Kills the server and every session process it forked (existing SSH
  // connections drop), then starts it again on the same port.
  void Kill();
  bool Restart();

  // Starts an ssh-agent holding PlainKey(); gives its socket path.
  std::string StartAgent();

  // Established TCP connections from this process's network namespace to
  // the server's port (our SSH clients).
  int ClientConnections() const;

  // A Connection that reaches the test cluster through this server with
  // the plain key.
  config::Connection Tunneled(const std::string& id) const;

 private:
  Sshd() = default;
  bool Launch(std::string* why);

  TempDir tmp_;
  int port_ = 0;
  pid_t pid_ = -1;
  pid_t agent_pid_ = -1;
  std::string user_;
  bool have_password_ = false;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string* value);  // null value unsets
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace quelt::testing
