/*
 * Keeps the encoded rows of a result in a file under a directory named after the process id, and
 * reads them back by position. Creation goes from the base directory down to the file through open
 * directory descriptors, checking the owner and mode of each directory below the base; a sweep
 * removes directories whose process is gone. A row is its cells in sequence, each a length prefix
 * and its bytes, with no row header, so a reader must know the column count and start at a row's
 * first byte. Reads and writes pass explicit offsets and share no file position.
 */
#include "db/spool/spill_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "db/spool/spool.h"

namespace quelt::db {
namespace {

constexpr uint64_t kMaxValue = 1ull << 30;  // 1 GiB: anything longer is corruption
constexpr size_t kReadBuf = 64 * 1024;
constexpr size_t kJumpRead = 512;

// Owns a descriptor and closes it on destruction; -1 means it holds none.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // The old descriptor passes to o, whose destructor closes it.
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

bool PrivateDir(const struct stat& st) {
  // The mask takes in the setuid, setgid and sticky bits too, so a mode of 01700 does not pass.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// Opens (making it when missing) the directory `name` under parent as a
// private directory of ours: a real directory (links are not followed),
// owned by us, mode 0700. A directory we just made gets 0700 whatever the
// umask did.
base::Result<Fd> OpenPrivateDir(int parent, const std::string& name, const std::string& shown) {
  // Tries to create first and takes EEXIST as success, which leaves no gap between a test for
  // existence and the creation.
  bool made = mkdirat(parent, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return base::FailErrno(fmt::format("spool directory {}", shown), errno);
  Fd d(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) return base::FailErrno(fmt::format("spool directory {}", shown), errno);
  struct stat st;
  // Owner and mode are read from the open descriptor, so they describe the very directory that is
  // handed back, even if the name is replaced meanwhile.
  if (fstat(d.fd, &st) != 0) return base::FailErrno(fmt::format("spool directory {}", shown), errno);
  if (made && st.st_uid == geteuid() && (st.st_mode & 07777) != 0700) {
    // The copy in st is corrected only when fchmod succeeds; otherwise the check below refuses the
    // directory.
    if (fchmod(d.fd, 0700) == 0) st.st_mode = (st.st_mode & ~07777) | 0700;
  }
  if (!PrivateDir(st))
    return base::Failf("spool directory {} is not a private directory of this user", shown);
  return d;
}

// The process's directory under base: quelt-spool/<pid>, or
// quelt-spool-<uid>/<pid> when quelt-spool belongs to someone else or is
// not private (the base may be shared by every user of the machine).
base::Result<std::pair<Fd, std::string>> ProcessDir(const std::string& baseDir) {
  std::string base = baseDir;
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    base = (t && *t) ? t : "/tmp";
  }
  if (auto st = base::MakeDirs(base, 0700); !st) return base::Wrap("spool directory", st.error());
  Fd b(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (b.fd < 0) return base::FailErrno(fmt::format("spool directory {}", base), errno);
  std::string pid = std::to_string(getpid());
  auto top = OpenPrivateDir(b.fd, "quelt-spool", base + "/quelt-spool");
  std::string topName = "quelt-spool";
  // Whatever made the first name fail, the per-user name is tried once; its error is the one
  // reported.
  if (!top) {
    topName = fmt::format("quelt-spool-{}", geteuid());
    top = OpenPrivateDir(b.fd, topName, base + "/" + topName);
    if (!top) return std::unexpected(top.error());
  }
  std::string shown = base + "/" + topName + "/" + pid;
  // Opened relative to top, so the name checked above is not looked up a second time.
  auto dir = OpenPrivateDir(top->fd, pid, shown);
  if (!dir) return std::unexpected(dir.error());
  return std::make_pair(std::move(*dir), shown);
}

// Removes everything inside the open directory d, then nothing else: links
// are removed as entries, never followed.
void RemoveTreeAt(int d) {
  // closedir closes the descriptor given to fdopendir, so it gets a duplicate and d stays open for
  // the caller.
  int dupFd = dup(d);
  if (dupFd < 0) return;
  DIR* dir = fdopendir(dupFd);
  if (!dir) {
    close(dupFd);
    return;
  }
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(d, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(openat(d, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd >= 0) RemoveTreeAt(sub.fd);
      // Succeeds only if the directory is empty by now. Errors are passed over, so a failed
      // removal leaves the entry in place and the loop goes on.
      unlinkat(d, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(d, name.c_str(), 0);
    }
  }
  closedir(dir);
}

// Signal 0 delivers nothing and only tests the process: ESRCH means there is none, EPERM that it
// exists but may not be signalled.
int DefaultProbe(pid_t pid) { return kill(pid, 0) == 0 ? 0 : errno; }

// Removes the directories under topName that this user owns and whose process no longer runs.
// Names are gathered first and removed after the listing is closed, so the deletions do not
// disturb readdir.
void SweepTop(int base, const std::string& topName, const std::function<int(pid_t)>& probe) {
  Fd top(openat(base, topName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.fd < 0) return;
  struct stat st;
  if (fstat(top.fd, &st) != 0 || st.st_uid != geteuid()) return;
  int dupFd = dup(top.fd);
  if (dupFd < 0) return;
  DIR* dir = fdopendir(dupFd);
  if (!dir) {
    close(dupFd);
    return;
  }
  std::vector<std::string> doomed;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    struct stat es;
    if (fstatat(top.fd, name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(es.st_mode) || es.st_uid != geteuid()) continue;
    // The number at the start of the name ("123abc" still gives 123).
    long long pid = 0;
    size_t i = 0;
    // The bound on pid stops a long run of digits before the multiplication can overflow.
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < (1ll << 40))
      pid = pid * 10 + (name[i++] - '0');
    // Skips names without a leading number, our own live directory, and 0, which kill would take
    // as the whole process group.
    if (i == 0 || pid <= 0 || pid == getpid() || pid > (1ll << 31)) continue;
    int err = probe(static_cast<pid_t>(pid));
    if (err == 0 || err == EPERM) continue;  // that process lives
    doomed.push_back(name);
  }
  closedir(dir);
  for (const auto& name : doomed) {
    // Opened afresh without following links, since the entry may have changed after it was listed.
    Fd sub(openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd < 0) continue;
    RemoveTreeAt(sub.fd);
    unlinkat(top.fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) close(fd_);
}

// pwrite may store fewer bytes than asked, so the loop goes on with the rest at the advanced
// offset. After an error, part of data may already be in the file.
base::Status SpoolFile::WriteAt(int64_t off, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = pwrite(fd_, data.data(), data.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("write spill file", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    off += n;
  }
  return {};
}

base::Result<std::shared_ptr<SpoolFile>> CreateSpillFile(const std::string& dir,
                                                         const std::string& id) {
  auto pd = ProcessDir(dir);
  if (!pd) return std::unexpected(pd.error());
  std::string name = "rid-" + id + ".spool";
  // With O_EXCL an id already used in this directory fails here instead of sharing or overwriting
  // the other spool's file.
  int fd = openat(pd->first.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) return base::FailErrno(fmt::format("create spill file {}/{}", pd->second, name), errno);
  return std::make_shared<SpoolFile>(fd, pd->second + "/" + name);
}

// Creates the directory when it is missing, as CreateSpillFile does, but keeps no descriptor open.
base::Result<std::string> SpoolProcessDir(const std::string& dir) {
  auto pd = ProcessDir(dir);
  if (!pd) return std::unexpected(pd.error());
  return pd->second;
}

void SweepSpoolDir(const std::string& dir) { SweepSpoolDir(dir, DefaultProbe); }

// Takes dir as given, without the TMPDIR fallback, and does not create it. Both directory names
// are swept because ProcessDir may have used either. probe returns 0 for a living process, else an
// errno value.
void SweepSpoolDir(const std::string& dir, const std::function<int(pid_t)>& probe) {
  Fd base(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.fd < 0) return;
  SweepTop(base.fd, "quelt-spool", probe);
  SweepTop(base.fd, fmt::format("quelt-spool-{}", geteuid()), probe);
}

// The prefix is 0 for NULL and size + 1 for a value, in groups of 7 bits, lowest first, with the
// high bit set on all but the last byte. An empty text is thus 01 and "abc" is 04 followed by its
// letters; a value of 200 bytes has the prefix 201, written C9 01.
void EncodeCell(std::string& out, const Value& v) {
  uint64_t n = v ? v->size() + 1 : 0;
  do {
    unsigned char b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    out += static_cast<char>(b);
  } while (n);
  if (v) out.append(*v);
}

base::Result<Row> DecodeRow(std::string_view data, size_t ncols) {
  Row row;
  row.reserve(ncols);
  size_t p = 0;
  for (size_t c = 0; c < ncols; c++) {
    uint64_t n = 0;
    int shift = 0;
    for (;;) {
      if (p >= data.size()) return base::Fail("spool: unexpected end of row");
      unsigned char b = static_cast<unsigned char>(data[p++]);
      // Ten bytes reach shift 63; an eleventh, at shift 70, is refused.
      if (shift >= 64) return base::Fail("spool: varint overflows");
      n |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    if (n == 0) {
      row.emplace_back(std::nullopt);
      continue;
    }
    uint64_t len = n - 1;
    if (len > kMaxValue) return base::Fail("spool: corrupt value length");
    // p never exceeds data.size(), so the subtraction cannot wrap, whereas p + len might.
    if (len > data.size() - p) return base::Fail("spool: unexpected end of row");
    row.emplace_back(std::string(data.substr(p, len)));
    p += len;
  }
  return row;
}

// off must be the first byte of a row, such as an offset from the spool's index; nothing in the
// file marks row starts.
void SpoolReader::Seek(int64_t off) {
  fileOff_ = off;
  pos_ = len_ = 0;
  fillSize_ = kReadBuf;
}

base::Status SpoolReader::Fill() {
  if (buf_.size() < kReadBuf) buf_.resize(kReadBuf);
  // Keep nothing: callers take what they need before asking for more.
  pos_ = len_ = 0;
  // After a jump the requests run 512, 1024, 2048 and so on, reaching 64 KiB at the eighth.
  size_t want = fillSize_;
  // Read-ahead grows back to the full buffer while reading goes on in order.
  fillSize_ = std::min(fillSize_ * 2, kReadBuf);
  for (;;) {
    ssize_t n = pread(fd_, buf_.data(), want, fileOff_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("spool", errno);
    }
    // Fill is called only while bytes of a row are still due, so the end of the file is an error
    // here.
    if (n == 0) return base::Fail("spool: unexpected end of file");
    len_ = static_cast<size_t>(n);
    // Keeps fileOff_ at the byte after the buffer, which Skip relies on.
    fileOff_ += n;
    return {};
  }
}

base::Result<uint64_t> SpoolReader::ReadVarint() {
  uint64_t n = 0;
  int shift = 0;
  for (;;) {
    if (pos_ >= len_)
      if (auto st = Fill(); !st) return std::unexpected(st.error());
    unsigned char b = static_cast<unsigned char>(buf_[pos_++]);
    if (shift >= 64) return base::Fail("spool: varint overflows");
    n |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if (!(b & 0x80)) return n;
  }
}

base::Status SpoolReader::Skip(uint64_t n) {
  uint64_t inbuf = len_ - pos_;
  if (n <= inbuf) {
    pos_ += n;
    return {};
  }
  // Move past the rest without reading it; after such a jump the next read
  // is short, since it may only need the next length prefix.
  n -= inbuf;
  // fileOff_ already lies past the buffered bytes, so only the remainder is added: with 100 bytes
  // buffered, skipping 5000 adds 4900. A jump beyond the end of the file shows up at the next
  // Fill.
  fileOff_ += static_cast<int64_t>(n);
  pos_ = len_ = 0;
  fillSize_ = kJumpRead;
  return {};
}

base::Status SpoolReader::Read(char* dst, uint64_t n) {
  while (n > 0) {
    if (pos_ >= len_)
      if (auto st = Fill(); !st) return st;
    // A value may span several fills; each round copies what the buffer has.
    size_t take = std::min<uint64_t>(n, len_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

// Must run over the same cells as ReadRow, or the next row would start in the wrong place. An
// error leaves the position inside the row, so Seek is needed before reading again.
base::Status SpoolReader::SkipRow() {
  for (size_t c = 0; c < ncols_; c++) {
    auto n = ReadVarint();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) continue;
    if (*n - 1 > kMaxValue) return base::Fail("spool: corrupt value length");
    if (auto st = Skip(*n - 1); !st) return st;
  }
  return {};
}

base::Result<Row> SpoolReader::ReadRow() {
  Row row;
  row.reserve(ncols_);
  for (size_t c = 0; c < ncols_; c++) {
    auto n = ReadVarint();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      row.emplace_back(std::nullopt);
      continue;
    }
    uint64_t len = *n - 1;
    // Checked before the string is allocated, so a corrupt prefix cannot demand an enormous block.
    if (len > kMaxValue) return base::Fail("spool: corrupt value length");
    std::string v(len, '\0');
    if (auto st = Read(v.data(), len); !st) return std::unexpected(st.error());
    row.emplace_back(std::move(v));
  }
  return row;
}

}  // namespace quelt::db
