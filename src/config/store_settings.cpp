// The settings record (two keys of the global settings.json plus the API key
// in the vault) and the first-run migration of legacy plain-text files.
//
// The global settings.json is shared with the application settings, the
// browser's commented template and the user's editor: its writers here
// change only the keys they own, and hold the file's in-process lock (the
// one AppSettings takes too) across the read and the write, so neither
// writer can drop the other's change.
#include <cerrno>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "config/appsettings.h"
#include "config/store.h"
#include "config/store_files.h"

namespace quelt::config {
namespace json = boost::json;

base::Result<config::Settings> Store::ReadSettingsRecord() {
  auto obj = ReadSettingsFile(GlobalSettingsPath());
  if (!obj) return std::unexpected(obj.error());
  auto s = SettingsFromJSON(*obj);
  if (!s) return base::Wrap(GlobalSettingsPath(), s.error());
  return s;
}

base::Status Store::WriteSettingsKeys(const config::Settings* s,
                                     const std::function<base::Status()>& before) {
  std::string p = GlobalSettingsPath();
  std::lock_guard fileLock(base::PathLock(p));
  auto obj = ReadSettingsFile(p);
  if (!obj) return std::unexpected(obj.error());
  if (before)
    if (auto st = before(); !st) return st;
  if (s) {
    (*obj)["mcpHttpEnabled"] = s->MCPHTTPEnabled;
    if (s->AIModel.empty()) obj->erase("aiModel");
    else (*obj)["aiModel"] = s->AIModel;
  }
  // A key of older versions; the key itself lives in the vault.
  obj->erase("anthropicApiKey");
  return WriteSettingsFile(p, *obj);
}

base::Result<config::Settings> Store::Settings() {
  std::lock_guard lk(mu_);
  auto s = ReadSettingsRecord();
  if (!s) return std::unexpected(s.error());
  auto doc = LoadVault();
  if (!doc) return std::unexpected(doc.error());
  s->AnthropicAPIKey.clear();
  if (auto* k = doc->if_contains("anthropicApiKey"); k && k->is_string())
    s->AnthropicAPIKey = std::string(k->get_string());
  return s;
}

base::Result<config::Settings> Store::SettingsWithoutKey() {
  std::lock_guard lk(mu_);
  return ReadSettingsRecord();
}

base::Status Store::SaveSettings(const config::Settings& s) {
  std::lock_guard lk(mu_);
  // settings.json is read (and so checked) before the vault changes, so a
  // file with a syntax error leaves both as they were.
  return WriteSettingsKeys(&s, [&]() -> base::Status {
    auto doc = LoadVault();
    if (!doc) return std::unexpected(doc.error());
    if (s.AnthropicAPIKey.empty()) doc->erase("anthropicApiKey");
    else (*doc)["anthropicApiKey"] = s.AnthropicAPIKey;
    return vault_.Save(*doc);
  });
}

base::Status Store::Migrate() {
  struct stat st;
  if (::stat(vault_.Path().c_str(), &st) == 0) return {};
  if (errno != ENOENT) return base::FailErrno("stat " + vault_.Path(), errno);

  std::string legacyPath = Path("connections.json");
  auto legacy = storefiles::ReadList<Connection>(legacyPath, ConnectionFromJSON);
  if (!legacy) return base::Wrap("migrate connections", legacy.error());
  auto settings = ReadSettingsRecord();
  if (!settings) return base::Wrap("migrate settings", settings.error());

  json::object doc;
  if (legacy->empty()) {
    doc["connections"] = nullptr;
  } else {
    json::array list;
    for (const auto& c : *legacy) list.push_back(ConnectionToJSON(c));
    doc["connections"] = std::move(list);
  }
  if (!settings->AnthropicAPIKey.empty()) doc["anthropicApiKey"] = settings->AnthropicAPIKey;
  if (auto s = vault_.Save(doc); !s) return base::Wrap("create vault", s.error());
  // A vault that fails its check is taken away again: left in place, it
  // would make every later start skip the migration, hiding the legacy
  // connections for good. Only the file written just now goes; a vault that
  // another process put there meanwhile stays.
  struct stat made {};
  bool haveMade = ::stat(vault_.Path().c_str(), &made) == 0;
  auto unmake = [&] {
    struct stat now {};
    if (haveMade && ::stat(vault_.Path().c_str(), &now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino)
      ::unlink(vault_.Path().c_str());
  };

  json::value back;
  if (auto s = vault_.Load(back); !s) {
    unmake();
    return base::Wrap("verify vault", s.error());
  }
  size_t count = 0;
  std::string key;
  if (back.is_object()) {
    const auto& o = back.get_object();
    if (auto* l = o.if_contains("connections"); l && l->is_array()) count = l->get_array().size();
    if (auto* k = o.if_contains("anthropicApiKey"); k && k->is_string()) key = k->get_string();
  }
  if (count != legacy->size() || key != settings->AnthropicAPIKey) {
    unmake();
    return base::Fail("vault verification failed; plaintext files were left untouched");
  }

  if (::unlink(legacyPath.c_str()) != 0 && errno != ENOENT)
    return base::FailErrno("remove " + legacyPath, errno);
  if (!settings->AnthropicAPIKey.empty()) return WriteSettingsKeys(nullptr);
  return {};
}

}  // namespace quelt::config
