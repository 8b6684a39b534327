// The store itself: construction, the vault document and the tidying of
// automatic names at start-up.
#include "config/store.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>
#include <sys/stat.h>

#include "base/files.h"
#include "config/store_files.h"

namespace quelt::config {
namespace json = boost::json;

Store::Store(std::string dir, std::shared_ptr<secrets::Keyring> kr)
    : dir_(std::move(dir)), vault_(dir_ + "/vault.json", kr), kr_(std::move(kr)) {}

base::Result<std::unique_ptr<Store>> NewStore(const std::string& globalDir,
                                              std::shared_ptr<secrets::Keyring> keyring) {
  if (!keyring) return base::Fail("config store: no keyring");
  if (auto st = base::MakeDirs(globalDir, 0700); !st) return base::Wrap("create global dir", st.error());
  // A keyring that does not know yet where its key lives (the desktop
  // keyring, chosen on first use) may take seconds per ask, or wait for its
  // prompt. Start-up does not wait for it when nothing depends on the
  // answer: the first vault of a fresh install (with no plain-text files to
  // move into it) and the tidying of names are made in the background,
  // while the page is served; whatever needs the key meanwhile waits for
  // the same one ask.
  bool slowKeyring = !keyring->KnownSource();
  std::unique_ptr<Store> s(new Store(globalDir, std::move(keyring)));
  struct stat st;
  bool vaultExists = ::stat(s->vault_.Path().c_str(), &st) == 0;
  if (slowKeyring && (vaultExists || s->NothingToMigrate())) {
    s->first_ = std::thread([st = s.get()] { st->FirstRunInBackground(); });
    return s;
  }
  if (auto st = s->Migrate(); !st) return std::unexpected(st.error());
  s->CleanAutoNames();
  return s;
}

bool Store::NothingToMigrate() {
  struct stat st;
  if (::stat(Path("connections.json").c_str(), &st) == 0 || errno != ENOENT) return false;
  auto settings = ReadSettingsRecord();
  return settings && settings->AnthropicAPIKey.empty();
}

void Store::FirstRunInBackground() {
  struct stat st;
  if (::stat(vault_.Path().c_str(), &st) != 0) {
    // The one ask, outside the store's lock: the migration below then
    // seals and checks with the key it brought.
    if (!kr_->Key()) return;  // told by whatever needs the vault next
    std::lock_guard lk(mu_);
    // Made meanwhile by a save, or by another process: nothing to do.
    if (::stat(vault_.Path().c_str(), &st) == 0) return;
    (void)Migrate();  // a failure leaves no vault: the next start tries again
    return;
  }
  CleanAutoNames();
}

std::string NewUid() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) std::abort();  // no random source: nothing safe to hand out
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

base::Result<json::object> Store::LoadVault() {
  json::value doc;
  if (auto st = vault_.Load(doc); !st) return std::unexpected(st.error());
  if (doc.is_null()) return json::object();
  if (!doc.is_object()) return base::Failf("{}: the vault document is not a JSON object", vault_.Path());
  return std::move(doc.get_object());
}

void Store::CleanAutoNames() {
  struct stat st;
  if (::stat(vault_.Path().c_str(), &st) != 0) return;
  // Opening the vault needs the key (a secret-tool run with the Secret
  // Service): only when some name looks automatic.
  {
    std::lock_guard lk(mu_);
    auto meta = ReadMeta();
    if (!meta) return;
    bool candidate = false;
    for (const auto& [id, m] : *meta)
      if (m.Name.find(" (") != std::string::npos && m.Name.ends_with(")")) candidate = true;
    if (!candidate) return;
  }
  auto doc = LoadVault();
  if (!doc) return;
  std::vector<Connection> conns;
  if (auto* list = doc->if_contains("connections"); list && list->is_array()) {
    for (const auto& item : list->get_array())
      if (auto c = ConnectionFromJSON(item)) conns.push_back(std::move(*c));
  }

  std::lock_guard lk(mu_);
  auto meta = ReadMeta();
  if (!meta) return;
  bool changed = false;
  for (const auto& c : conns) {
    if (c.Database.empty()) continue;
    auto it = meta->find(c.ID);
    if (it == meta->end()) continue;
    // Older versions named connections "<database> (<host>)" on their own.
    const std::string& name = it->second.Name;
    std::string prefix = c.Database + " (";
    if (name.size() > prefix.size() && name.starts_with(prefix) && name.ends_with(")")) {
      it->second.Name = c.Database;
      changed = true;
    }
  }
  if (changed) (void)WriteMeta(*meta);
}

std::string Store::MCPSessionPath(int64_t pid) const {
  return fmt::format("{}/mcp-sessions/{}.json", dir_, pid);
}

}  // namespace quelt::config
