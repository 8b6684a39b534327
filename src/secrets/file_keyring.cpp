// The key file keyring: vault.key holds 64 hex characters and a newline.
//
// A first key is published so that an existing key file is never replaced:
// the new key is written completely to a private temporary file, then linked
// to the final name (which fails when the name exists). When a server and a
// `quelt mcp` start at the same moment, one of them wins and the other reads
// the winner's key, so both seal with the same key.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "secrets/internal.h"
#include "secrets/keyring.h"

namespace quelt::secrets {
namespace {

// Places content at path unless a file is already there. Returns normally in
// both cases; the caller reads whatever the path then holds.
base::Status PublishNoReplace(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp." + base::RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::FailErrno("create " + tmp, errno);
  auto st = base::WriteAll(fd, content);
  if (st && ::fsync(fd) != 0) st = base::FailErrno("sync " + tmp, errno);
  if (::close(fd) != 0 && st) st = base::FailErrno("close " + tmp, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return base::Wrap(tmp, st.error());
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != EEXIST) {
    // Some file systems have no hard links; an exclusive rename does the same.
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    err = rc == 0 ? 0 : errno;
  }
  ::unlink(tmp.c_str());  // after link: the temporary name; after rename: gone already
  if (rc != 0 && err != EEXIST) return base::FailErrno("publish " + path, err);
  if (int dfd = ::open(base::DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

class FileKeyring final : public Keyring {
 public:
  explicit FileKeyring(std::string path) : path_(std::move(path)) {}

  base::Result<VaultKey> Key() override {
    std::lock_guard lk(mu_);
    if (auto k = ReadLocked()) {
      if (*k) return **k;
    } else {
      return std::unexpected(k.error());
    }
    std::string text = internal::KeyHex(internal::RandomKey()) + "\n";
    if (auto st = base::MakeDirs(base::DirOf(path_), 0700); !st) return std::unexpected(st.error());
    if (auto st = PublishNoReplace(path_, text); !st) return std::unexpected(st.error());
    auto back = base::ReadFile(path_);
    if (!back) return std::unexpected(back.error());
    return ParseKey(*back, path_);
  }

  std::string Source() const override { return "file:" + path_; }

  base::Result<std::optional<VaultKey>> StoredKey() override {
    std::lock_guard lk(mu_);
    return ReadLocked();
  }

 private:
  base::Result<std::optional<VaultKey>> ReadLocked() {
    int err = 0;
    auto text = base::ReadFile(path_, &err);
    if (!text) {
      if (err == ENOENT) return std::optional<VaultKey>();
      return std::unexpected(text.error());
    }
    auto k = ParseKey(*text, path_);
    if (!k) return std::unexpected(k.error());
    return std::optional<VaultKey>(*k);
  }

  std::mutex mu_;
  std::string path_;
};

}  // namespace

std::shared_ptr<Keyring> NewFileKeyring(std::string path) {
  return std::make_shared<FileKeyring>(std::move(path));
}

}  // namespace quelt::secrets
