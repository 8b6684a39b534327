// The update check: the manifest, the version comparison, minisign signature
// verification, the installation of an AppImage, and the dialogs the check
// shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelt::desktop {

// -1, 0 or 1. Versions are "MAJOR.MINOR.PATCH" with an optional leading "v"
// and an optional "-prerelease" (which sorts before the release); build
// metadata after "+" is ignored. None when either text is not a version.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

struct UpdateInfo {
  std::string version, notes, url, signature;
};
// The platform key under "platforms" in the manifest.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpToDate {};
struct CheckFailed {
  std::string error;
};
using CheckOutcome = std::variant<UpToDate, UpdateInfo, CheckFailed>;

// Reads a manifest {"version", "notes", "platforms": {"linux-x86_64":
// {"url", "signature"}}} and compares it with current_version.
CheckOutcome ParseManifest(std::string_view body, std::string_view currentVersion);

// A minisign public key: base64 of the public-key file (comment line, then the
// key line), or the key line alone.
struct PublicKey {
  uint8_t key_id[8];
  uint8_t key[32];
};
std::optional<PublicKey> ParsePublicKey(std::string_view base64OrFile);

// Verifies data against a minisign signature (the .minisig text, or base64 of
// it): the key id must match, the signature ("Ed" over the data or "ED" over
// its BLAKE2b-512 hash) and the global signature over the trusted comment
// must both verify. The error text when they do not.
std::optional<std::string> VerifyMinisign(const PublicKey& key, std::string_view signature,
                                           std::string_view data);

// The updater: built from the configured endpoint and public key.
class Updater {
 public:
  struct Settings {
    std::string endpoint, public_key, current_version;
    // For tests: allow plain http to loopback addresses.
    bool allow_loopback_http = false;
  };
  // Fails with a description when the endpoint is not https or the key is
  // unusable.
  static std::variant<Updater, std::string> Build(Settings s);

  CheckOutcome Check() const;
  // Downloads the package, verifies its signature and replaces the file at
  // target_path with it (through a temporary file in the same directory).
  // The error text on failure; the target is untouched then.
  std::optional<std::string> DownloadAndInstall(const UpdateInfo& u, const std::string& targetPath) const;

 private:
  Updater() = default;
  Settings settings_;
  PublicKey key_{};
};

// HTTP GET with a size cap; https only unless allow_loopback_http. Fills body
// or gives the error text.
std::optional<std::string> HTTPGet(const std::string& url, size_t maxBytes, bool allowLoopbackHttp,
                                    std::string& body, long timeoutSeconds);

// The dialogs of a check, and the rest of the world it touches.
struct Dialog {
  std::string title, message, accept, decline;  // decline empty: one OK button
};
struct UpdateHooks {
  std::function<std::variant<Updater, std::string>()> build_updater;
  std::function<CheckOutcome(const Updater&)> check;
  std::function<std::optional<std::string>(const Updater&, const UpdateInfo&)> install;
  std::function<bool(const Dialog&)> show;  // true when accepted
  std::function<void(const std::string& url)> open_download_page;
  std::function<void()> restart;
  std::function<std::optional<std::string>()> appimage;  // APPIMAGE, absent when unset
  std::string download_page;
};
void RunUpdateCheck(bool manual, const UpdateHooks& hooks);

// The message of the install dialog for an AppImage.
std::string InstallMessage(std::string_view version, std::string_view notes);

}  // namespace quelt::desktop
