// The user's free-form application settings in two scopes: the global
// settings.json in the global directory and settings.json in the
// workspace's .quelt directory. Keys are flat dotted names
// ("terminal.enabled", "discover.dirs", ...) with any JSON values; comments
// and trailing commas are accepted when reading. Each file's decoded object
// is kept with the file's identity, size and times and read again as soon
// as any of them changes (and on every write through here), so edits by
// hand show at once while unchanged files cost one stat per read.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/beneath.h"
#include "base/error.h"

namespace quelt::config {

// Keys read from the global scope only. A workspace's .quelt/settings.json
// comes with whatever repository the user opens, so it must not choose the
// program a terminal runs (terminal.shell) or where query results are
// written to disk (results.spoolDir). The typed getters below ignore the
// local scope for these keys; readers of them must use those getters (or
// GlobalValue), never the local object of Load().
// The bounds on what the server holds (database sessions and connections,
// terminals) are global-only too: a workspace must not lift them.
inline constexpr std::string_view kGlobalOnlyKeys[] = {"terminal.shell", "results.spoolDir",
                                                       "connection.maxSessions", "connection.maxConnections",
                                                       "terminal.maxTerminals"};
bool IsGlobalOnlyKey(std::string_view key);

struct SettingsScopes {
  boost::json::object global;
  boost::json::object local;
};

// What a reader expects of a value; a value of another kind counts as unset.
enum class SettingKind { Any, String, Number, Bool, Array, Object };

// The effective value of a key in already loaded scopes: the local value
// when the local object has the key with a value of the expected kind (and
// the key is not global-only), else the global value of that kind.
std::optional<boost::json::value> PickSetting(const SettingsScopes& s, std::string_view key,
                                              SettingKind kind);

class AppSettings {
 public:
  AppSettings(std::string globalPath, std::string localPath);
  AppSettings(const AppSettings&) = delete;
  AppSettings& operator=(const AppSettings&) = delete;

  // The global file; empty when there is no global directory. Never changes.
  const std::string& GlobalPath() const { return globalPath_; }
  std::string LocalPath() const;
  // Points the local scope at settings.json in dir; empty switches it off.
  void SetLocalDir(const std::string& dir);

  // Both objects; a missing file or scope gives an empty object. A file
  // that does not decode fails with its path and the decoder's message.
  base::Result<SettingsScopes> Load() const;

  // The folder that holds a scope's file, as a descriptor: the global
  // folder by its path, the workspace's .quelt never through a link in its
  // place (base::OpenOwnDir). With create a missing folder is made (0755).
  base::Result<base::Fd> OpenScopeDir(std::string_view scope, bool create) const;

  // Sets one key in the scope "global" or "local"; JSON null removes it.
  // The file is rewritten with keys sorted (comments are not kept).
  base::Status Set(std::string_view scope, const std::string& key, const boost::json::value& value);

  // Typed readers for the server's behaviour: the effective value (see
  // PickSetting), or the fallback when it is unset, of another kind, or the
  // files cannot be read (a broken file must not stop the feature).
  std::string GetString(std::string_view key, const std::string& fallback = "") const;
  bool GetBool(std::string_view key, bool fallback) const;
  double GetNumber(std::string_view key, double fallback) const;
  std::optional<boost::json::value> Get(std::string_view key, SettingKind kind) const;
  // The global scope's value only, whatever the workspace says.
  std::optional<boost::json::value> GlobalValue(std::string_view key, SettingKind kind) const;

 private:
  base::Result<std::string> PathFor(std::string_view scope) const;  // mu_ held

  // One file's last decoded object and what the file looked like then.
  struct Cached {
    std::string path;
    bool known = false;   // stamp and obj describe path
    bool trusted = false; // the file was old enough that a later change shows in its stamp
    bool missing = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    std::shared_ptr<const boost::json::object> obj;
  };
  // The file's object, from the cache when the file is unchanged.
  base::Result<std::shared_ptr<const boost::json::object>> Read(const std::string& path, Cached& slot) const;
  void Forget(const std::string& path) const;

  mutable std::mutex mu_;  // the two paths and every read or write of the files
  mutable std::mutex cacheMu_;  // the two cache slots (taken after mu_ when both are held)
  mutable Cached globalCache_, localCache_;
  const std::string globalPath_;
  std::string localPath_;
};

// A whole-number setting within [min, max]: its value, or fallback when it is
// unset, not a whole number, out of range, or settings is null (as the
// page's Settings registry validates it).
int WholeSetting(const AppSettings* settings, std::string_view key, int fallback, int min, int max);

// The bound settings' keys, defaults and ranges (the page's registry
// declares the same).
struct BoundSetting {
  std::string_view key;
  int fallback, min, max;
};
inline constexpr BoundSetting kMaxSessionsSetting{"connection.maxSessions", 32, 1, 1000};
inline constexpr BoundSetting kMaxConnectionsSetting{"connection.maxConnections", 64, 5, 10000};
inline constexpr BoundSetting kMaxTerminalsSetting{"terminal.maxTerminals", 20, 1, 200};
inline int WholeSetting(const AppSettings* settings, const BoundSetting& b) {
  return WholeSetting(settings, b.key, b.fallback, b.min, b.max);
}

// globalDir and localDir may be empty (no global location, no workspace).
std::shared_ptr<AppSettings> NewAppSettings(const std::string& globalDir,
                                            const std::string& localDir);

// A settings file as an object: an empty path, a missing, blank or JSON null
// file is an empty object.
base::Result<boost::json::object> ReadSettingsFile(const std::string& path);
// Keys sorted, two-space indent, final newline, mode 0644 (directory 0755),
// replaced whole. Callers hold base::PathLock(path) across read and write.
base::Status WriteSettingsFile(const std::string& path, const boost::json::object& obj);

// The same for a workspace-local settings file (<workspace>/.quelt/
// settings.json): read and written only through a descriptor of the real
// .quelt folder, never through a link in place of the folder or the file
// (base::kIsSymlink then). The write creates the folder (0755) when missing.
base::Result<boost::json::object> ReadLocalSettingsFile(const std::string& path);
base::Status WriteLocalSettingsFile(const std::string& path, const boost::json::object& obj);

}  // namespace quelt::config
