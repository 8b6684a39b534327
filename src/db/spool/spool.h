// A result spool: every row of one query result, kept for paging and grid
// edits. Rows live in memory (already encoded) until their cost passes the
// memory threshold, then in a spill file of length-prefixed cells with a
// sparse in-memory index. Edits are an overlay of replaced rows, tombstones
// of deleted rows and an appendix of inserted rows.
//
// One writing task calls Append and Finish; any number of readers call
// ReadRows at the same time. Readers hold shared ownership of what they read
// (memory chunks and the open file), so a concurrent spill or Dispose never
// frees data under them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/pg/handles.h"
#include <sys/types.h>

#include "base/error.h"
#include "db/pg/records.h"

namespace quelt::db {

inline const base::Sentinel kErrResultExpired{"result expired"};

struct SpoolCaps {
  int64_t MaxRows = 0;       // 0 or less: 1,000,000; at most 100,000,000
  int64_t MaxBytes = 0;      // 0 or less: 512 MiB; at most 8 GiB
  int64_t MemThreshold = 0;  // 0 or less: 32 MiB
  std::string Dir;           // empty: TMPDIR, else /tmp
};
// Asked for the spill directory when a spill file is made (by the writing
// task); an answer other than empty text is used instead of SpoolCaps::Dir.
// A setting that costs a file check is then read by the results that spill,
// not by every result.
using SpoolDirSource = std::function<std::string()>;
// The caps with defaults and bounds applied.
SpoolCaps ApplySpoolDefaults(SpoolCaps c);

// A page of logical rows.
struct SpoolPage {
  std::vector<Row> rows;
  int64_t rowCount = 0;  // logical rows at the time of the read
  bool complete = false;
};

// Column name to new value (nullopt: NULL).
using RowValues = std::map<std::string, Value>;

// A cell borrowed from the reader's buffer: data null for SQL NULL.
struct CellRef {
  const char* data = nullptr;
  size_t size = 0;
};

class SpoolFile;  // the spill file (spill_file.cpp)
struct SpoolChunk;

class ResultSpool {
 public:
  ResultSpool(std::string id, std::vector<Column> columns, SpoolCaps caps,
              SpoolDirSource dirSource = {});
  ~ResultSpool();
  ResultSpool(const ResultSpool&) = delete;
  ResultSpool& operator=(const ResultSpool&) = delete;

  const std::string ID;
  // Column descriptions; editable flags are set by SetEditable after the run.
  std::vector<Column> Columns() const;

  // Writing task only.
  void Append(const Row& row);
  // The same, from libpq's single-row result (row 0 of r).
  void AppendResult(const PGresult* r);
  // The same, from cells that point into the caller's buffer.
  void AppendRefs(const CellRef* cells, size_t n);
  // The same, but the row may stay unseen by readers until Flush, Finish or
  // a later append makes it and those before it visible together (at most
  // 256 rows wait): one lock per group of rows instead of one per row.
  void AppendHeldRefs(const CellRef* cells, size_t n);
  // Makes the rows appended so far visible; once spilled, the file's rows
  // still show in its own steps of 256 (the counts at once).
  void Flush();
  void Finish(bool failed);

  int64_t Rows() const;       // logical rows visible to readers
  int64_t TotalRows() const;  // rows offered, kept or not
  bool Truncated() const;
  std::optional<base::Error> StoreError() const;
  bool Complete() const;

  base::Result<SpoolPage> ReadRows(int64_t offset, int64_t count) const;

  base::Status ApplyUpdate(int64_t row, const RowValues& values);
  base::Status ApplyDelete(int64_t row);
  base::Status ApplyInsert(const RowValues& values);
  void SetEditable(const std::string& schema, const std::string& table,
                   const std::vector<std::string>& pk, const std::vector<bool>& flags);

  // Drops the rows and deletes the spill file; later reads answer
  // kErrResultExpired.
  void Dispose();

 private:
  friend struct SpoolTesting;  // spool_testing.h

  // Encodes a row of n cells straight into the memory chunk or the write
  // buffer; cell(i) gives the i-th value as (pointer, length), pointer null
  // for NULL.
  // hold: the row may wait for a later publication (AppendHeldRefs).
  template <class CellFn>
  void AppendCells(size_t n, const CellFn& cell, bool hold);
  void Spill();
  void Publish();
  // Memory mode: makes the writer's held rows and counts visible.
  void PublishHeld();
  // The held counts (offers, truncation) into the shared state; notes a
  // disposal for the writer.
  void PublishCountsLocked();
  void StoreFailure(const base::Error& e);
  int64_t LogicalCountLocked() const;
  int64_t BaseRowsLocked() const;  // stored rows not deleted
  int64_t PhysicalOfLocked(int64_t logical) const;

  const SpoolCaps caps_;
  const SpoolDirSource dirSource_;
  const size_t ncols_;

  // Writing task alone.
  std::shared_ptr<SpoolFile> wfile_;  // the spill file while it is written
  std::string wbuf_;                   // write buffer (64 KiB)
  int64_t fileEnd_ = 0;                // bytes written to the file
  int pending_ = 0;                    // rows written since the last publication
  std::vector<int64_t> newIndex_;      // index entries not yet published
  int64_t physCount_ = 0;              // rows accepted
  size_t nextChunkCap_ = 1024;
  std::vector<CellRef> refs_;          // AppendResult's cells
  int64_t bytes_ = 0;                  // cost of the rows accepted
  bool stopped_ = false;               // no more rows are kept (truncated, failed or disposed)
  // Memory mode: the chunk being filled (listed in mem_ once published) and
  // what was appended since the last publication.
  std::shared_ptr<SpoolChunk> cur_;
  bool curListed_ = false;
  uint32_t heldRows_ = 0;
  int64_t heldCost_ = 0;
  int64_t heldOffers_ = 0;    // rows offered, kept or not
  bool truncateHeld_ = false;  // a refusal not yet published

  mutable std::mutex mu_;
  std::vector<Column> columns_;
  // Memory mode: the rows, encoded as in the spill file, in chunks whose
  // published part never changes; readers keep the chunks they read alive.
  std::vector<std::shared_ptr<SpoolChunk>> mem_;
  int64_t memCost_ = 0;  // the cost of the rows in memory chunks
  std::shared_ptr<SpoolFile> file_;
  std::vector<int64_t> index_;
  int64_t stored_ = 0;
  int64_t total_ = 0;
  bool truncated_ = false;
  bool complete_ = false;
  std::optional<base::Error> storeErr_;
  std::unordered_map<int64_t, Row> overlay_;
  std::vector<int64_t> tombstones_;
  std::vector<Row> appendix_;
  bool disposed_ = false;
  std::string spillPath_;
};

// Removes the spill directories of processes that no longer run under
// dir/"quelt-spool" (and the per-user fallback name), never following links
// and never touching what another user owns.
void SweepSpoolDir(const std::string& dir);
// The same with the liveness probe given: it returns 0 when the process
// lives, else the errno of kill(pid, 0) (EPERM also means alive).
void SweepSpoolDir(const std::string& dir, const std::function<int(pid_t)>& probe);

// The directory that holds this process's spill files under dir (made and
// checked on demand): dir/quelt-spool/<pid>, or dir/quelt-spool-<uid>/<pid>
// when quelt-spool is not a private directory of ours.
base::Result<std::string> SpoolProcessDir(const std::string& dir);

// Cell encoding of the spill file: an unsigned LEB128 integer, 0 for NULL,
// else the length plus 1, followed by the value's bytes.
void EncodeCell(std::string& out, const Value& v);

}  // namespace quelt::db
