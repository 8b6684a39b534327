#include "db/spool/spool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <libpq-fe.h>
#include <unistd.h>

#include <fmt/format.h>

#include "db/spool/spill_file.h"

namespace quelt::db {

namespace {

constexpr int64_t kIndexEvery = 1024;
constexpr int kPublishEvery = 256;
constexpr size_t kWriteBuf = 64 * 1024;
constexpr uint32_t kChunkRows = 1024;
constexpr size_t kMaxChunkCap = 256 * 1024;
constexpr size_t kEditLimit = 100000;

// What the results of the whole process may hold in memory (by the same
// cost as the per-result threshold). Past it, a result that holds at least
// an eighth of its own threshold spills, so that several big results at once
// do not each keep their full share; small results stay in memory.
constexpr int64_t kProcessMemBudget = 64LL << 20;
std::atomic<int64_t> gMemCost{0};

size_t VarintLen(uint64_t n) {
  size_t k = 1;
  while (n >>= 7) k++;
  return k;
}

char* PutVarint(char* p, uint64_t n) {
  do {
    unsigned char b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    *p++ = static_cast<char>(b);
  } while (n);
  return p;
}

// n bytes, sizeof(W) <= n <= 2 * sizeof(W), as two possibly overlapping
// words.
template <class W>
inline void CopyTwoWords(char* dst, const char* src, size_t n) {
  W a, b;
  std::memcpy(&a, src, sizeof a);
  std::memcpy(&b, src + n - sizeof b, sizeof b);
  std::memcpy(dst, &a, sizeof a);
  std::memcpy(dst + n - sizeof b, &b, sizeof b);
}

struct Word16 {
  uint64_t w[2];
};

// Copies n bytes; the short values of most cells go by a few loads and
// stores instead of a call.
inline void CopyBytes(char* dst, const char* src, size_t n) {
  if (n >= 8 && n <= 16)
    CopyTwoWords<uint64_t>(dst, src, n);
  else if (n > 16 && n <= 32)
    CopyTwoWords<Word16>(dst, src, n);
  else if (n >= 4 && n < 8)
    CopyTwoWords<uint32_t>(dst, src, n);
  else if (n >= 2 && n < 4)
    CopyTwoWords<uint16_t>(dst, src, n);
  else if (n == 1)
    *dst = *src;
  else if (n > 32)
    std::memcpy(dst, src, n);
}

}  // namespace

// A run of encoded rows. The writer fills bytes and offsets beyond the
// published count; readers use only rows below it, which never change.
// Its row offsets are sized with its bytes (a row takes at least a few), so
// that the first chunk of a small result, its bytes and its offsets are
// all small blocks the allocator keeps per thread, taken and given back
// without a lock.
struct SpoolChunk {
  SpoolChunk(int64_t first, size_t capacity)
      : firstRow(first),
        cap(capacity),
        rowCap(static_cast<uint32_t>(std::clamp<size_t>(capacity / 4, 1, kChunkRows))),
        data(new char[capacity]),
        offs(new uint32_t[rowCap + 1]) {
    offs[0] = 0;
  }
  const int64_t firstRow;
  const size_t cap;
  const uint32_t rowCap;  // rows it holds at most
  std::unique_ptr<char[]> data;
  size_t used = 0;    // writer only
  uint32_t rows = 0;  // published rows, under the spool's lock
  std::unique_ptr<uint32_t[]> offs;  // rowCap + 1
};

SpoolCaps ApplySpoolDefaults(SpoolCaps c) {
  if (c.MaxRows <= 0) c.MaxRows = 1000000;
  if (c.MaxRows > 100000000) c.MaxRows = 100000000;
  if (c.MaxBytes <= 0) c.MaxBytes = 536870912;
  if (c.MaxBytes > 8589934592LL) c.MaxBytes = 8589934592LL;
  if (c.MemThreshold <= 0) c.MemThreshold = 33554432;
  if (c.Dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    c.Dir = (t && *t) ? t : "/tmp";
  }
  return c;
}

ResultSpool::ResultSpool(std::string id, std::vector<Column> columns, SpoolCaps caps,
                         SpoolDirSource dirSource)
    : ID(std::move(id)),
      caps_(ApplySpoolDefaults(std::move(caps))),
      dirSource_(std::move(dirSource)),
      ncols_(columns.size()),
      columns_(std::move(columns)) {}

ResultSpool::~ResultSpool() {
  Dispose();
  // No writer any more: what its unpublished rows cost is given back too.
  gMemCost.fetch_sub(heldCost_, std::memory_order_relaxed);
}

std::vector<Column> ResultSpool::Columns() const {
  std::lock_guard lk(mu_);
  return columns_;
}

template <class CellFn>
void ResultSpool::AppendCells(size_t n, const CellFn& cell, bool hold) {
  // Cost: 16 bytes per cell plus the length of each value; encoded size:
  // the length prefixes plus the values.
  int64_t cost = 16 * static_cast<int64_t>(n);
  size_t size = 0;
  for (size_t i = 0; i < n; i++) {
    auto [p, len] = cell(i);
    if (p) {
      cost += static_cast<int64_t>(len);
      size += VarintLen(len + 1) + len;
    } else {
      size += 1;
    }
  }
  auto encode = [&](char* out) {
    for (size_t i = 0; i < n; i++) {
      auto [p, len] = cell(i);
      if (!p) {
        *out++ = 0;
        continue;
      }
      out = PutVarint(out, len + 1);
      CopyBytes(out, p, len);
      out += len;
    }
  };

  heldOffers_++;
  if (stopped_ || physCount_ >= caps_.MaxRows || bytes_ + cost > caps_.MaxBytes) {
    if (!stopped_) {
      // The first row refused: readers learn of the truncation at once.
      stopped_ = true;
      truncateHeld_ = true;
      Flush();
    }
    if (!hold || heldOffers_ >= kPublishEvery) wfile_ ? Publish() : PublishHeld();
    return;
  }
  if (!wfile_) {
    // Memory mode: into the writer's chunk, or a new one when it is full.
    SpoolChunk* ch = cur_.get();
    if (!ch || ch->rows + heldRows_ == ch->rowCap || ch->cap - ch->used < size) {
      PublishHeld();  // the full chunk's rows first
      if (stopped_) return;
      size_t capacity = std::max(nextChunkCap_, size);
      nextChunkCap_ = std::min(nextChunkCap_ * 2, kMaxChunkCap);
      cur_ = std::make_shared<SpoolChunk>(physCount_, capacity);
      curListed_ = false;
      ch = cur_.get();
    }
    // Bytes beyond the published rows are the writer's alone.
    encode(ch->data.get() + ch->used);
    ch->used += size;
    ch->offs[ch->rows + heldRows_ + 1] = static_cast<uint32_t>(ch->used);
    heldRows_++;
    heldCost_ += cost;
    bytes_ += cost;
    physCount_++;
    int64_t all = gMemCost.fetch_add(cost, std::memory_order_relaxed) + cost;
    bool over = bytes_ > caps_.MemThreshold ||
                (bytes_ > caps_.MemThreshold / 8 && all > kProcessMemBudget);
    if (over) {
      Spill();
      return;
    }
    if (!hold || heldOffers_ >= kPublishEvery) PublishHeld();
    return;
  }
  if (physCount_ % kIndexEvery == 0) newIndex_.push_back(fileEnd_ + static_cast<int64_t>(wbuf_.size()));
  size_t at = wbuf_.size();
  wbuf_.resize_and_overwrite(at + size, [&](char* d, size_t total) {
    encode(d + at);
    return total;
  });
  if (wbuf_.size() >= kWriteBuf) {
    if (auto st = wfile_->WriteAt(fileEnd_, wbuf_); !st) {
      StoreFailure(st.error());
      return;
    }
    fileEnd_ += static_cast<int64_t>(wbuf_.size());
    wbuf_.clear();
  }
  bytes_ += cost;
  physCount_++;
  if (++pending_ >= kPublishEvery) Publish();
}

void ResultSpool::PublishCountsLocked() {
  total_ += heldOffers_;
  heldOffers_ = 0;
  if (truncateHeld_) truncated_ = true;
  truncateHeld_ = false;
  if (disposed_) {
    stopped_ = true;
    truncated_ = true;
  }
}

void ResultSpool::PublishHeld() {
  if (wfile_) return;
  std::lock_guard lk(mu_);
  PublishCountsLocked();
  if (!cur_ || (curListed_ && heldRows_ == 0)) return;
  if (disposed_) {
    // Nothing joins a disposed spool; what the held rows cost is given back.
    gMemCost.fetch_sub(heldCost_, std::memory_order_relaxed);
    cur_.reset();
  } else {
    if (!curListed_) mem_.push_back(cur_);
    curListed_ = true;
    cur_->rows += heldRows_;
    memCost_ += heldCost_;
    stored_ = physCount_;
  }
  heldRows_ = 0;
  heldCost_ = 0;
}

void ResultSpool::Flush() {
  if (!wfile_) {
    PublishHeld();
    return;
  }
  // The file's rows keep their own steps (one write per 256 rows or 64 KiB).
  std::lock_guard lk(mu_);
  PublishCountsLocked();
}

void ResultSpool::Append(const Row& row) {
  AppendCells(row.size(), [&](size_t i) -> std::pair<const char*, size_t> {
    const Value& v = row[i];
    if (!v) return {nullptr, 0};
    return {v->data(), v->size()};
  }, false);
}

void ResultSpool::AppendResult(const PGresult* r) {
  // Each cell is asked of libpq once; NULL is told apart from an empty text
  // only where the length is 0.
  size_t n = static_cast<size_t>(PQnfields(r));
  refs_.resize(n);
  for (size_t i = 0; i < n; i++) {
    int c = static_cast<int>(i);
    int len = PQgetlength(r, 0, c);
    refs_[i].data = len == 0 && PQgetisnull(r, 0, c) ? nullptr : PQgetvalue(r, 0, c);
    refs_[i].size = static_cast<size_t>(len);
  }
  AppendRefs(refs_.data(), n);
}

void ResultSpool::AppendRefs(const CellRef* cells, size_t n) {
  AppendCells(n, [cells](size_t i) -> std::pair<const char*, size_t> { return {cells[i].data, cells[i].size}; }, false);
}

void ResultSpool::AppendHeldRefs(const CellRef* cells, size_t n) {
  AppendCells(n, [cells](size_t i) -> std::pair<const char*, size_t> { return {cells[i].data, cells[i].size}; }, true);
}

void ResultSpool::StoreFailure(const base::Error& e) {
  stopped_ = true;
  std::lock_guard lk(mu_);
  PublishCountsLocked();
  if (!storeErr_) storeErr_ = e;
  truncated_ = true;
  wfile_.reset();
  wbuf_.clear();
}

void ResultSpool::Spill() {
  PublishHeld();  // the memory rows, all visible, go to the file
  std::vector<std::shared_ptr<SpoolChunk>> chunks;
  {
    std::lock_guard lk(mu_);
    if (disposed_) return;
    chunks = mem_;
  }
  std::string dir = dirSource_ ? dirSource_() : std::string();
  auto f = CreateSpillFile(dir.empty() ? caps_.Dir : dir, ID);
  if (!f) {
    StoreFailure(f.error());
    return;
  }
  // The memory rows are already in the file's encoding: one write per chunk.
  std::vector<int64_t> idx;
  int64_t off = 0;
  for (const auto& ch : chunks) {
    for (uint32_t i = 0; i < ch->rows; i++)
      if ((ch->firstRow + i) % kIndexEvery == 0) idx.push_back(off + ch->offs[i]);
    std::string_view data(ch->data.get(), ch->offs[ch->rows]);
    if (auto st = (*f)->WriteAt(off, data); !st) {
      // The partial file stays until a later sweep; the rows stay in memory.
      {
        std::lock_guard lk(mu_);
        spillPath_ = (*f)->Path();
      }
      StoreFailure(st.error());
      return;
    }
    off += static_cast<int64_t>(data.size());
  }
  bool disposed;
  {
    std::lock_guard lk(mu_);
    disposed = disposed_;
    if (!disposed) {
      file_ = *f;
      index_.insert(index_.end(), idx.begin(), idx.end());
      mem_.clear();
      gMemCost.fetch_sub(memCost_, std::memory_order_relaxed);
      memCost_ = 0;
      spillPath_ = (*f)->Path();
    }
  }
  if (disposed) {
    unlink((*f)->Path().c_str());
    return;
  }
  wfile_ = *f;
  cur_.reset();
  fileEnd_ = off;
  wbuf_.reserve(kWriteBuf + 4096);
}

void ResultSpool::Publish() {
  if (!wfile_) {
    PublishHeld();
    return;
  }
  if (!wbuf_.empty()) {
    if (auto st = wfile_->WriteAt(fileEnd_, wbuf_); !st) {
      StoreFailure(st.error());
      return;
    }
    fileEnd_ += static_cast<int64_t>(wbuf_.size());
    wbuf_.clear();
  }
  {
    std::lock_guard lk(mu_);
    PublishCountsLocked();
    index_.insert(index_.end(), newIndex_.begin(), newIndex_.end());
    stored_ = physCount_;
  }
  newIndex_.clear();
  pending_ = 0;
}

void ResultSpool::Finish(bool failed) {
  Publish();
  std::lock_guard lk(mu_);
  PublishCountsLocked();
  // After a storage failure the rows that never reached the file stay
  // invisible: stored keeps the last published count.
  if (!storeErr_) stored_ = physCount_;
  complete_ = true;
  if (failed) truncated_ = true;
}

int64_t ResultSpool::BaseRowsLocked() const {
  return stored_ - static_cast<int64_t>(tombstones_.size());
}

int64_t ResultSpool::LogicalCountLocked() const {
  return BaseRowsLocked() + static_cast<int64_t>(appendix_.size());
}

int64_t ResultSpool::PhysicalOfLocked(int64_t l) const {
  // The smallest fixed point of p = l + (tombstones <= p). With the
  // tombstones sorted and distinct, tombstones[i] - i never decreases, and
  // the tombstones below the answer are exactly those with
  // tombstones[i] - i <= l: one binary search.
  size_t lo = 0, hi = tombstones_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (tombstones_[mid] - static_cast<int64_t>(mid) <= l)
      lo = mid + 1;
    else
      hi = mid;
  }
  return l + static_cast<int64_t>(lo);
}

int64_t ResultSpool::Rows() const {
  std::lock_guard lk(mu_);
  return LogicalCountLocked();
}
int64_t ResultSpool::TotalRows() const {
  std::lock_guard lk(mu_);
  return total_;
}
bool ResultSpool::Truncated() const {
  std::lock_guard lk(mu_);
  return truncated_;
}
std::optional<base::Error> ResultSpool::StoreError() const {
  std::lock_guard lk(mu_);
  return storeErr_;
}
bool ResultSpool::Complete() const {
  std::lock_guard lk(mu_);
  return complete_;
}

base::Result<SpoolPage> ResultSpool::ReadRows(int64_t offset, int64_t count) const {
  // What each page row comes from, noted under the lock.
  struct Slot {
    std::optional<Row> row;  // overlay or appendix row, copied
    int64_t phys = -1;
    std::shared_ptr<SpoolChunk> chunk;  // memory mode
    uint32_t inChunk = 0;
  };
  SpoolPage page;
  std::vector<Slot> slots;
  std::shared_ptr<SpoolFile> file;
  std::vector<std::pair<int64_t, int64_t>> blocks;  // (block, file offset), ascending
  {
    std::lock_guard lk(mu_);
    if (disposed_) return base::Fail(kErrResultExpired);
    if (offset < 0) offset = 0;
    int64_t n = LogicalCountLocked();
    page.rowCount = n;
    page.complete = complete_;
    if (count > n - offset) count = n - offset;
    if (count <= 0) return page;
    int64_t base = BaseRowsLocked();
    slots.resize(static_cast<size_t>(count));
    file = file_;
    for (int64_t k = 0; k < count; k++) {
      int64_t l = offset + k;
      Slot& s = slots[static_cast<size_t>(k)];
      if (auto it = overlay_.find(l); it != overlay_.end()) {
        s.row = it->second;
      } else if (l < base) {
        s.phys = PhysicalOfLocked(l);
        if (file) {
          int64_t b = s.phys / kIndexEvery;
          if (blocks.empty() || blocks.back().first != b) {
            if (b >= static_cast<int64_t>(index_.size()))
              return base::Failf("spool: row {} beyond index", s.phys);
            blocks.emplace_back(b, index_[static_cast<size_t>(b)]);
          }
        } else {
          // The chunk holding the row: the last one starting at or before it.
          auto it2 = std::upper_bound(mem_.begin(), mem_.end(), s.phys,
                                      [](int64_t p, const std::shared_ptr<SpoolChunk>& c) {
                                        return p < c->firstRow;
                                      });
          if (it2 != mem_.begin()) {
            const auto& ch = *(it2 - 1);
            if (s.phys - ch->firstRow < ch->rows) {
              s.chunk = ch;
              s.inChunk = static_cast<uint32_t>(s.phys - ch->firstRow);
            }
          }
        }
      } else {
        s.row = appendix_[static_cast<size_t>(l - base)];
      }
    }
  }

  // Read without the lock, from what was taken.
  std::optional<SpoolReader> reader;
  int64_t next = -1;
  size_t bi = 0;
  page.rows.reserve(slots.size());
  for (Slot& s : slots) {
    if (s.row) {
      page.rows.push_back(std::move(*s.row));
      continue;
    }
    if (!file) {
      if (!s.chunk) continue;  // not in memory: left out of the page
      const SpoolChunk& ch = *s.chunk;
      std::string_view data(ch.data.get() + ch.offs[s.inChunk], ch.offs[s.inChunk + 1] - ch.offs[s.inChunk]);
      auto row = DecodeRow(data, ncols_);
      if (!row) return std::unexpected(row.error());
      page.rows.push_back(std::move(*row));
      continue;
    }
    int64_t b = s.phys / kIndexEvery;
    if (!reader) reader.emplace(file->Fd(), ncols_);
    if (next < 0 || s.phys < next || b > next / kIndexEvery) {
      while (bi < blocks.size() && blocks[bi].first < b) bi++;
      if (bi == blocks.size() || blocks[bi].first != b)
        return base::Failf("spool: row {} beyond index", s.phys);
      reader->Seek(blocks[bi].second);
      next = b * kIndexEvery;
    }
    while (next < s.phys) {
      if (auto st = reader->SkipRow(); !st) return std::unexpected(st.error());
      next++;
    }
    auto row = reader->ReadRow();
    if (!row) return std::unexpected(row.error());
    next++;
    page.rows.push_back(std::move(*row));
  }
  if (file) {
    // A disposal that overlapped the read: the result is gone.
    std::lock_guard lk(mu_);
    if (disposed_) return base::Fail(kErrResultExpired);
  }
  return page;
}

base::Status ResultSpool::ApplyUpdate(int64_t l, const RowValues& values) {
  auto page = ReadRows(l, 1);
  if (!page) return std::unexpected(page.error());
  if (l < 0 || page->rows.empty()) return base::Failf("row {} not found in result", l);
  Row row = std::move(page->rows[0]);
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < columns_.size() && i < row.size(); i++)
    if (auto it = values.find(columns_[i].name); it != values.end()) row[i] = it->second;
  if (overlay_.size() >= kEditLimit) return base::Fail("too many edits on this result; re-run the query");
  int64_t base = BaseRowsLocked();
  if (l < base) {
    overlay_[l] = std::move(row);
  } else {
    int64_t a = l - base;
    if (a >= static_cast<int64_t>(appendix_.size())) return base::Failf("row {} not found in result", l);
    appendix_[static_cast<size_t>(a)] = std::move(row);
  }
  return {};
}

base::Status ResultSpool::ApplyDelete(int64_t l) {
  std::lock_guard lk(mu_);
  if (disposed_) return base::Fail(kErrResultExpired);
  if (l < 0 || l >= LogicalCountLocked()) return base::Failf("row {} not found in result", l);
  int64_t base = BaseRowsLocked();
  if (l < base) {
    if (tombstones_.size() >= kEditLimit) return base::Fail("too many edits on this result; re-run the query");
    int64_t p = PhysicalOfLocked(l);
    tombstones_.insert(std::upper_bound(tombstones_.begin(), tombstones_.end(), p), p);
    // Logical rows after l move up by one; the overlay follows them.
    std::unordered_map<int64_t, Row> moved;
    moved.reserve(overlay_.size());
    for (auto& [k, row] : overlay_) {
      if (k == l) continue;
      moved.emplace(k > l ? k - 1 : k, std::move(row));
    }
    overlay_.swap(moved);
  } else {
    appendix_.erase(appendix_.begin() + (l - base));
  }
  return {};
}

base::Status ResultSpool::ApplyInsert(const RowValues& values) {
  std::lock_guard lk(mu_);
  if (disposed_) return base::Fail(kErrResultExpired);
  Row row(columns_.size());
  for (size_t i = 0; i < columns_.size(); i++)
    if (auto it = values.find(columns_[i].name); it != values.end()) row[i] = it->second;
  if (appendix_.size() >= kEditLimit) return base::Fail("too many inserted rows; re-run the query");
  appendix_.push_back(std::move(row));
  return {};
}

void ResultSpool::SetEditable(const std::string&, const std::string&, const std::vector<std::string>&,
                              const std::vector<bool>& flags) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < columns_.size() && i < flags.size(); i++) columns_[i].editable = flags[i];
}

void ResultSpool::Dispose() {
  std::shared_ptr<SpoolFile> f;
  std::string path;
  std::vector<std::shared_ptr<SpoolChunk>> mem;
  {
    std::lock_guard lk(mu_);
    if (disposed_) return;
    disposed_ = true;
    f.swap(file_);
    mem.swap(mem_);
    gMemCost.fetch_sub(memCost_, std::memory_order_relaxed);
    memCost_ = 0;
    path = spillPath_;
  }
  // Readers still holding the file or chunks keep them until they finish.
  if (!path.empty()) unlink(path.c_str());
}

}  // namespace quelt::db
