// The client side of the Quelt cloud service: one request and reply per
// operation against its JSON API, the records that API speaks (CloudConn
// above all), the rule that picks the service's base URL, and the sign-in
// cache cloud.json. It keeps no state beyond the base URL and its transfer
// settings; deciding when to call the service belongs to the cloud state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "config/connection.h"
#include "secrets/keyring.h"

namespace quelt::cloud {

// The service's own origin, used when QUELT_CLOUD_URL is unset or empty.
inline constexpr const char* kDefaultBaseURL = "https://cloud.quelt.dev";

// QUELT_CLOUD_URL with every trailing "/" removed when it is set and not
// empty, else kDefaultBaseURL. Reads the environment on every call.
std::string CloudBaseURL();

// Largest reply body read; the rest is never looked at.
inline constexpr size_t kMaxReplyBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kDefaultTimeout{15000};

// The members of a CloudConn's "options" object. A reader takes a member
// only when its JSON type is the expected one; otherwise it stays zero.
struct CloudOptions {
  std::string Color;        // "color"
  std::string SSLRootCert;  // "ssl_root_cert"
  std::string SSLCert;      // "ssl_cert"
  std::string SSLKey;       // "ssl_key"
  bool ReadOnly = false;    // "read_only"
  bool ConfirmWrites = false;  // "confirm_writes"
  bool SSHEnabled = false;  // "ssh_enabled"
  std::string SSHHost;      // "ssh_host"
  int SSHPort = 0;          // "ssh_port" (a fraction is cut toward zero)
  std::string SSHUser;      // "ssh_user"
  std::string SSHKeyFile;   // "ssh_key_file"
  bool operator==(const CloudOptions&) const = default;
};

// One connection record of the service. Shared connections are named
// locally "shared:" followed by ID in decimal.
struct CloudConn {
  int64_t ID = 0;             // "id"
  std::string Identity;       // "identity": first 16 characters of ParamsHash
  std::string Name;           // "name"
  std::string Description;    // "description"
  std::string Host;           // "host"
  int Port = 0;               // "port"
  std::string Database;       // "database"
  std::string Username;       // "username"
  std::string SSLMode;        // "ssl_mode"
  CloudOptions Options;       // "options"
  std::string Password;       // "password"
  std::string SSHPassword;    // "ssh_password"
  std::string SSHKeyPassphrase;  // "ssh_key_passphrase"
  std::string Group;          // "group"
  bool operator==(const CloudConn&) const = default;
};

// Reads a record as the service sends it: unknown keys are ignored, null
// leaves a member zero, a top-level member of the wrong JSON type fails.
base::Result<CloudConn> CloudConnFromJSON(const boost::json::value& v);
// Every top-level key; "options" only with the members that are set.
boost::json::object CloudConnToJSON(const CloudConn& c);
base::Result<std::vector<CloudConn>> CloudConnsFromJSON(const boost::json::value& v,
                                                        std::string_view what);
boost::json::array CloudConnsToJSON(const std::vector<CloudConn>& list);

// The JSON object that stands for a saved connection in a push (and,
// without "identity", in a share request): identity, name, host, port,
// database and username always; the rest only when set.
boost::json::object ConnPayload(const config::Connection& c);
// The Connection a CloudConn describes (id and uid empty, port 0 read as
// 5432); the record's id, identity and group are not part of it.
config::Connection ConnFromCloud(const CloudConn& cc);
// "shared:" and the decimal id.
std::string SharedID(int64_t id);

// The sign-in cache, cloud.json in the global directory.
struct Cache {
  std::string APIToken;  // "api_token"; empty when signed out
  std::string Email;     // "email"
  // Writes the record as a vault document under the keyring's key.
  base::Status Save(const std::string& path, std::shared_ptr<secrets::Keyring> kr) const;
};

// Reads cloud.json: a vault document, or the plain JSON record that older
// installations wrote (rewritten in vault form at once when it holds a
// token; a failed rewrite leaves the plain file). A missing or unreadable
// file is an error.
base::Result<Cache> LoadCache(const std::string& path, std::shared_ptr<secrets::Keyring> kr);

struct Pulled {
  std::vector<CloudConn> Personal;
  std::vector<CloudConn> Shared;
  std::string Team;
};

// One client serves every task at once; it is never changed after it is
// made. Secrets (password, token) travel only in request bodies and the
// Authorization header and are never written anywhere else.
class Client {
 public:
  explicit Client(std::string base, std::chrono::milliseconds timeout = kDefaultTimeout);

  const std::string& Base() const { return base_; }

  // POST /api/auth/login; the account's token ("" when the reply had none).
  base::Result<std::string> Login(const std::string& email, const std::string& password,
                                  const std::string& device) const;
  // POST /api/auth/logout.
  base::Status Logout(const std::string& token) const;
  // GET /api/connections.
  base::Result<Pulled> PullConnections(const std::string& token) const;
  // GET /api/connections/groups; an absent or null list is empty.
  base::Result<std::vector<std::string>> ConnectionGroups(const std::string& token) const;
  // DELETE /api/connections/shared/<id>.
  base::Status UnshareConnection(const std::string& token, int64_t id) const;
  // POST of body to the path with the bearer token; the reply's body is not
  // read into anything.
  base::Status AuthedPost(const std::string& token, const std::string& path,
                          const boost::json::value& body) const;

  // Makes every running and later exchange fail at once (process shutdown).
  void Abort() const { aborted_->store(true); }

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  // The exchange: JSON Content-Type and Accept, the time-out, at most
  // kMaxReplyBytes of the body, the status rule. want: decode the body
  // into *out on success.
  base::Status Exchange(const char* method, const std::string& path, const std::string& token,
                        const std::string* body, boost::json::value* out) const;

  std::string base_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quelt::cloud
