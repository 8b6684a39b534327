// The spill file of a result spool and the private directories that hold
// such files. Internal to the spool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/pg/records.h"

namespace quelt::db {

// An open spill file; closed when the last holder (the spool, a writer, a
// reader in flight) lets go, so a descriptor number is never reused under a
// reader.
class SpoolFile {
 public:
  SpoolFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // Writes all of data at off.
  base::Status WriteAt(int64_t off, std::string_view data);

 private:
  int fd_;
  std::string path_;
};

// Creates dir/quelt-spool/<pid>/rid-<id>.spool (or under the per-user
// fallback directory) with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0600.
base::Result<std::shared_ptr<SpoolFile>> CreateSpillFile(const std::string& dir,
                                                         const std::string& id);

// Decodes rows of the spill file from a position: a 64 KiB buffer filled by
// positional reads, so it never disturbs the writer. Skipping a row reads
// only its length prefixes and moves past the values.
class SpoolReader {
 public:
  SpoolReader(int fd, size_t ncols) : fd_(fd), ncols_(ncols) {}
  void Seek(int64_t off);
  base::Status SkipRow();
  base::Result<Row> ReadRow();

 private:
  base::Result<uint64_t> ReadVarint();
  base::Status Fill();
  base::Status Skip(uint64_t n);
  base::Status Read(char* dst, uint64_t n);

  int fd_;
  size_t ncols_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
  int64_t fileOff_ = 0;  // file offset of buf_[len_]
  size_t fillSize_ = 64 * 1024;  // bytes the next Fill asks for
};

// Row decoding shared by memory chunks: the cells of one encoded row.
base::Result<Row> DecodeRow(std::string_view data, size_t ncols);

}  // namespace quelt::db
