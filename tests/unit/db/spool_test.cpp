// Result spool: budgets, the spill to disk, paging, the edit overlay, and
// readers that race appends, spills and disposal.
#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/spool/spool.h"
#include "db/spool/spool_testing.h"
#include "support/support.h"

namespace quelt::db {
namespace {

using quelt::testing::TempDir;

std::vector<Column> Cols(int n) {
  std::vector<Column> c;
  for (int i = 0; i < n; i++) c.push_back(Column{fmt::format("c{}", i), "text", false});
  return c;
}

// A deterministic row for row number i: a number, a NULL every 7th row, an
// empty text every 5th, and a value whose length varies over the varint
// boundaries.
Row RowFor(int64_t i) {
  Row r;
  r.emplace_back(std::to_string(i));
  if (i % 7 == 0)
    r.emplace_back(std::nullopt);
  else if (i % 5 == 0)
    r.emplace_back(std::string());
  else
    r.emplace_back(std::string(static_cast<size_t>((i * 37) % 300), static_cast<char>('a' + i % 26)));
  return r;
}

SpoolCaps CapsIn(const TempDir& d, int64_t mem = 0) {
  SpoolCaps c;
  c.Dir = d.path();
  c.MemThreshold = mem;
  return c;
}

int64_t RowCost(const Row& r) {
  int64_t c = 0;
  for (const auto& v : r) c += 16 + (v ? static_cast<int64_t>(v->size()) : 0);
  return c;
}

void ExpectRows(const ResultSpool& s, int64_t from, int64_t n) {
  auto p = s.ReadRows(from, n);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(static_cast<int64_t>(p->rows.size()), n);
  for (int64_t k = 0; k < n; k++) ASSERT_EQ(p->rows[static_cast<size_t>(k)], RowFor(from + k)) << from + k;
}

// Held rows become visible in whole groups: at a flush, after 256 of them,
// at the finish; counts and pages agree at every point, in memory and after
// the spill.
TEST(Spool, HeldRowsBecomeVisibleTogether) {
  struct Case {
    const char* name;
    int64_t mem;
  };
  for (const Case& tc : {Case{"memory", 0}, Case{"spilled", 1}}) {
    SCOPED_TRACE(tc.name);
    TempDir d;
    ResultSpool s("h", Cols(2), CapsIn(d, tc.mem));
    auto held = [&](int64_t i) {
      Row r = RowFor(i);
      std::vector<CellRef> cells;
      for (const auto& v : r) cells.push_back(v ? CellRef{v->data(), v->size()} : CellRef{});
      s.AppendHeldRefs(cells.data(), cells.size());
    };
    int64_t i = 0, last = 0, held0 = 0;
    for (; i < 300; i++) {
      held(i);
      int64_t n = s.Rows();
      ASSERT_GE(n, last);
      ASSERT_LE(n, i + 1);
      if (n == i + 1) held0++;
      last = n;
      ExpectRows(s, 0, n);
    }
    EXPECT_LT(held0, 10) << "rows wait for a publication";
    s.Flush();
    // The spill file publishes in its own steps of 256 rows.
    EXPECT_EQ(s.Rows(), tc.mem == 0 ? 300 : 257);
    for (; i < 1000; i++) held(i);
    s.Finish(false);
    EXPECT_EQ(s.Rows(), 1000);
    EXPECT_EQ(s.TotalRows(), 1000);
    ExpectRows(s, 0, 1000);
  }
}

// Truncation shows at once, whether rows are held or not.
TEST(Spool, HeldRowsPastTheRowCapTruncateAtOnce) {
  TempDir d;
  SpoolCaps c = CapsIn(d);
  c.MaxRows = 2;
  ResultSpool s("t", Cols(1), c);
  std::string v = "x";
  CellRef cell{v.data(), v.size()};
  for (int i = 0; i < 3; i++) s.AppendHeldRefs(&cell, 1);
  EXPECT_TRUE(s.Truncated());
  EXPECT_EQ(s.Rows(), 2);
  s.Finish(false);
  EXPECT_EQ(s.TotalRows(), 3);
}

TEST(Spool, Defaults) {
  SpoolCaps c = ApplySpoolDefaults({});
  EXPECT_EQ(c.MaxRows, 1000000);
  EXPECT_EQ(c.MaxBytes, 536870912);
  EXPECT_EQ(c.MemThreshold, 33554432);
  EXPECT_FALSE(c.Dir.empty());
  c = ApplySpoolDefaults({200000000, 9000000000LL, 5, "/x"});
  EXPECT_EQ(c.MaxRows, 100000000);
  EXPECT_EQ(c.MaxBytes, 8589934592LL);
  EXPECT_EQ(c.MemThreshold, 5);
}

TEST(Spool, Budgets) {
  TempDir d;
  {
    SpoolCaps c = CapsIn(d);
    c.MaxRows = 3;
    ResultSpool s("a", Cols(2), c);
    for (int i = 0; i < 5; i++) s.Append(RowFor(i + 1));
    s.Finish(false);
    EXPECT_EQ(s.Rows(), 3);
    EXPECT_EQ(s.TotalRows(), 5);
    EXPECT_TRUE(s.Truncated());
  }
  {
    // One row over the byte budget truncates at once; a small row after it
    // is not kept either.
    SpoolCaps c = CapsIn(d);
    c.MaxBytes = 100;
    ResultSpool s("b", Cols(1), c);
    s.Append(Row{std::string(200, 'x')});
    s.Append(Row{std::string("y")});
    s.Finish(false);
    EXPECT_EQ(s.Rows(), 0);
    EXPECT_EQ(s.TotalRows(), 2);
    EXPECT_TRUE(s.Truncated());
  }
}

// Results held at the same time share a process-wide memory budget: past
// it, a big result spills early and a small one stays in memory; what a
// disposed result held is given back.
TEST(Spool, BigResultsAtOnceShareOneMemoryBudget) {
  TempDir d;
  const std::string mib(1 << 20, 'x');
  auto fill = [&](ResultSpool& s, int n) {
    for (int i = 0; i < n; i++) s.Append(Row{mib});
  };
  auto a = std::make_unique<ResultSpool>("a", Cols(1), CapsIn(d));
  ResultSpool b("b", Cols(1), CapsIn(d)), c("c", Cols(1), CapsIn(d)), small("s", Cols(1), CapsIn(d));
  fill(*a, 30);
  fill(b, 30);
  EXPECT_EQ(SpoolTesting::SpillPath(*a), "");
  EXPECT_EQ(SpoolTesting::SpillPath(b), "");
  fill(c, 6);
  EXPECT_NE(SpoolTesting::SpillPath(c), "") << "a third big result spills past the shared budget";
  small.Append(Row{std::string("y")});
  EXPECT_EQ(SpoolTesting::SpillPath(small), "");
  a->Dispose();
  a.reset();
  ResultSpool e("e", Cols(1), CapsIn(d));
  fill(e, 6);
  EXPECT_EQ(SpoolTesting::SpillPath(e), "");
  for (auto* s : {&b, &c, &small, &e}) s->Finish(false);
  EXPECT_EQ(c.Rows(), 6);
  auto page = c.ReadRows(5, 1);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0][0], mib);
}

TEST(Spool, NullAndEmptyAndLongValuesSurviveTheSpill) {
  TempDir d;
  std::vector<Row> rows = {
      {std::nullopt, std::string()},
      {std::string(127, 'a'), std::string(128, 'b')},
      {std::string(16384, 'c'), std::string("\xff\xfe\x00z", 4)},
      {std::string(), std::nullopt},
  };
  ResultSpool mem("m", Cols(2), CapsIn(d));
  ResultSpool file("f", Cols(2), CapsIn(d, 1));  // spills at the first row
  for (const auto& r : rows) {
    mem.Append(r);
    file.Append(r);
  }
  mem.Finish(false);
  file.Finish(false);
  EXPECT_TRUE(SpoolTesting::SpillPath(mem).empty());
  ASSERT_FALSE(SpoolTesting::SpillPath(file).empty());
  for (ResultSpool* s : {&mem, &file}) {
    auto p = s->ReadRows(0, 10);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->rows, rows);
    EXPECT_EQ(p->rowCount, 4);
    EXPECT_TRUE(p->complete);
  }
  // The spill file holds exactly the encoded cells, nothing else.
  std::string expect;
  for (const auto& r : rows)
    for (const auto& v : r) EncodeCell(expect, v);
  EXPECT_EQ(quelt::testing::ReadText(SpoolTesting::SpillPath(file)), expect);
  struct stat st;
  ASSERT_EQ(stat(SpoolTesting::SpillPath(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string dir = SpoolTesting::SpillPath(file).substr(0, SpoolTesting::SpillPath(file).rfind('/'));
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_EQ(dir, d.path() + "/quelt-spool/" + std::to_string(getpid()));
  file.Dispose();
  EXPECT_NE(access(SpoolTesting::SpillPath(file).c_str(), F_OK), 0);
  EXPECT_FALSE(file.ReadRows(0, 1));
  EXPECT_TRUE(file.ReadRows(0, 1).error().Is(kErrResultExpired));
}

TEST(Spool, PagesAreTheSameBeforeDuringAndAfterTheSpill) {
  TempDir d;
  int64_t threshold = 0;
  for (int i = 0; i < 3000; i++) threshold += RowCost(RowFor(i));
  ResultSpool s("p", Cols(2), CapsIn(d, threshold));
  int64_t i = 0;
  for (; i < 3000; i++) s.Append(RowFor(i));
  EXPECT_TRUE(SpoolTesting::SpillPath(s).empty());
  ExpectRows(s, 0, 500);
  ExpectRows(s, 2500, 500);
  s.Append(RowFor(i++));  // crosses the threshold: everything moves to the file
  ASSERT_FALSE(SpoolTesting::SpillPath(s).empty());
  EXPECT_EQ(s.Rows(), 3001);
  ExpectRows(s, 0, 500);
  ExpectRows(s, 2501, 500);
  // Rows written after the spill become visible 256 at a time.
  for (int k = 0; k < 255; k++) s.Append(RowFor(i++));
  EXPECT_EQ(s.Rows(), 3001);
  s.Append(RowFor(i++));
  EXPECT_EQ(s.Rows(), 3257);
  for (; i < 10000; i++) s.Append(RowFor(i));
  EXPECT_LT(s.Rows(), 10000);
  s.Finish(false);
  EXPECT_EQ(s.Rows(), 10000);
  EXPECT_TRUE(s.Complete());
  EXPECT_FALSE(s.Truncated());
  for (int64_t from : {0, 1000, 1023, 1024, 5000, 9500}) ExpectRows(s, from, 500);
  // Backwards and across blocks in one reader.
  ExpectRows(s, 9999, 1);
  ExpectRows(s, 1, 1);
}

TEST(Spool, OffsetsAndCounts) {
  TempDir d;
  for (int64_t mem : {int64_t(0), int64_t(1)}) {
    ResultSpool s("o", Cols(2), CapsIn(d, mem));
    for (int i = 0; i < 10; i++) s.Append(RowFor(i));
    s.Finish(false);
    auto beyond = s.ReadRows(20, 5);
    ASSERT_TRUE(beyond);
    EXPECT_TRUE(beyond->rows.empty());
    EXPECT_EQ(beyond->rowCount, 10);
    auto negative = s.ReadRows(-5, 2);
    ASSERT_TRUE(negative);
    ASSERT_EQ(negative->rows.size(), 2u);
    EXPECT_EQ(negative->rows[0], RowFor(0));
    auto tail = s.ReadRows(8, 100);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->rows.size(), 2u);
  }
}

// Edits as operation sequences applied to a 10-row result (values "0".."9"),
// with the expected first column of the whole result afterwards.
struct EditCase {
  const char* name;
  std::vector<std::tuple<char, int64_t, const char*>> ops;  // u(pdate) d(elete) i(nsert)
  std::vector<std::string> expect;
};

TEST(Spool, EditAlgebra) {
  std::vector<EditCase> cases = {
      {"delete 2", {{'d', 2, ""}}, {"0", "1", "3", "4", "5", "6", "7", "8", "9"}},
      {"update 5 then delete 2 moves the update to 4",
       {{'u', 5, "five"}, {'d', 2, ""}},
       {"0", "1", "3", "4", "five", "6", "7", "8", "9"}},
      {"update below a delete stays", {{'u', 1, "one"}, {'d', 2, ""}}, {"0", "one", "3", "4", "5", "6", "7", "8", "9"}},
      {"deleting an updated row drops the update",
       {{'u', 2, "two"}, {'d', 2, ""}},
       {"0", "1", "3", "4", "5", "6", "7", "8", "9"}},
      {"repeated deletes at one place", {{'d', 0, ""}, {'d', 0, ""}, {'d', 0, ""}}, {"3", "4", "5", "6", "7", "8", "9"}},
      {"deletes out of order", {{'d', 8, ""}, {'d', 1, ""}, {'d', 4, ""}}, {"0", "2", "3", "4", "6", "7", "9"}},
      {"insert then update and delete the appendix",
       {{'i', 0, "x"}, {'i', 0, "y"}, {'u', 11, "Y"}, {'d', 10, ""}},
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "Y"}},
      {"delete of a base row shifts the appendix", {{'i', 0, "x"}, {'d', 0, ""}, {'u', 9, "X"}},
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "X"}},
  };
  TempDir d;
  for (int64_t mem : {int64_t(0), int64_t(1)}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(fmt::format("{} (threshold {})", tc.name, mem));
      ResultSpool s("e", {Column{"k", "text", false}, Column{"v", "text", false}}, CapsIn(d, mem));
      for (int i = 0; i < 10; i++) s.Append(Row{std::to_string(i), std::string("v")});
      s.Finish(false);
      for (const auto& [op, row, val] : tc.ops) {
        base::Status st;
        if (op == 'u') st = s.ApplyUpdate(row, {{"k", std::string(val)}});
        if (op == 'd') st = s.ApplyDelete(row);
        if (op == 'i') st = s.ApplyInsert({{"k", std::string(val)}, {"nosuch", std::string("z")}});
        ASSERT_TRUE(st) << st.error().Message();
      }
      EXPECT_EQ(s.Rows(), static_cast<int64_t>(tc.expect.size()));
      auto p = s.ReadRows(0, 100);
      ASSERT_TRUE(p);
      std::vector<std::string> got;
      for (const auto& r : p->rows) got.push_back(r[0].value_or("NULL"));
      EXPECT_EQ(got, tc.expect);
      // Columns the insert did not name are NULL; updates keep the rest.
      for (const auto& r : p->rows) {
        bool inserted = r[0] == "x" || r[0] == "y" || r[0] == "Y" || r[0] == "X";
        EXPECT_EQ(r[1], inserted ? std::nullopt : std::optional<std::string>("v"));
      }
    }
  }
}

TEST(Spool, EditErrorsAndLimits) {
  TempDir d;
  ResultSpool s("l", Cols(1), CapsIn(d));
  for (int i = 0; i < 3; i++) s.Append(Row{std::to_string(i)});
  s.Finish(false);
  EXPECT_EQ(s.ApplyDelete(3).error().Message(), "row 3 not found in result");
  EXPECT_EQ(s.ApplyDelete(-1).error().Message(), "row -1 not found in result");
  EXPECT_EQ(s.ApplyUpdate(7, {}).error().Message(), "row 7 not found in result");
  // Two result columns of one name both change.
  ResultSpool twin("t", {Column{"a", "text", false}, Column{"a", "text", false}}, CapsIn(d));
  twin.Append(Row{std::string("1"), std::string("2")});
  twin.Finish(false);
  ASSERT_TRUE(twin.ApplyUpdate(0, {{"a", std::nullopt}}));
  EXPECT_EQ(twin.ReadRows(0, 1)->rows[0], (Row{std::nullopt, std::nullopt}));

  ResultSpool big("b", Cols(1), CapsIn(d));
  for (int i = 0; i < 100001; i++) big.Append(Row{std::string("r")});
  big.Finish(false);
  for (int i = 0; i < 100000; i++) ASSERT_TRUE(big.ApplyUpdate(i, {{"c0", std::string("u")}}));
  EXPECT_EQ(big.ApplyUpdate(0, {{"c0", std::string("again")}}).error().Message(),
            "too many edits on this result; re-run the query");
  EXPECT_EQ(big.ApplyUpdate(100000, {{"c0", std::string("u")}}).error().Message(),
            "too many edits on this result; re-run the query");
  for (int i = 0; i < 100000; i++) ASSERT_TRUE(big.ApplyInsert({}));
  EXPECT_EQ(big.ApplyInsert({}).error().Message(), "too many inserted rows; re-run the query");
}

TEST(Spool, DeleteLimit) {
  TempDir d;
  ResultSpool s("dl", Cols(1), CapsIn(d));
  for (int i = 0; i < 100001; i++) s.Append(Row{std::to_string(i)});
  s.Finish(false);
  for (int i = 0; i < 100000; i++) ASSERT_TRUE(s.ApplyDelete(0));
  EXPECT_EQ(s.Rows(), 1);
  EXPECT_EQ(s.ReadRows(0, 1)->rows[0][0], "100000");
  EXPECT_EQ(s.ApplyDelete(0).error().Message(), "too many edits on this result; re-run the query");
}

// Bytes read by this process so far (/proc/self/io rchar).
int64_t BytesRead() {
  std::ifstream f("/proc/self/io");
  std::string k;
  int64_t v;
  while (f >> k >> v)
    if (k == "rchar:") return v;
  return -1;
}

TEST(Spool, SkippingToARowDoesNotReadTheValuesBeforeIt) {
  TempDir d;
  ResultSpool s("w", Cols(2), CapsIn(d, 1));
  const std::string wide(64 * 1024, 'w');
  for (int i = 0; i < 1024; i++) s.Append(Row{std::to_string(i), wide});
  s.Finish(false);
  int64_t before = BytesRead();
  auto p = s.ReadRows(1023, 1);
  int64_t cost = BytesRead() - before;
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->rows[0][0], "1023");
  EXPECT_EQ(p->rows[0][1], wide);
  // The 1023 rows before it hold 64 MiB; the reader must jump over them.
  EXPECT_LT(cost, 4 * 1024 * 1024) << "read " << cost << " bytes for one row";
}

TEST(Spool, FailedFlushPublishesNothingItDidNotWrite) {
  TempDir d;
  // Writes past 200 KiB of file size fail (EFBIG) instead of killing us.
  struct sigaction ign {}, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old);
  rlimit oldLim{};
  getrlimit(RLIMIT_FSIZE, &oldLim);
  rlimit lim = oldLim;
  lim.rlim_cur = 200 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);

  ResultSpool s("x", Cols(2), CapsIn(d, 1));
  for (int i = 0; i < 5000; i++) s.Append(Row{std::to_string(i), std::string(100, 'x')});
  s.Finish(false);
  setrlimit(RLIMIT_FSIZE, &oldLim);
  sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_TRUE(s.StoreError());
  EXPECT_TRUE(s.Truncated());
  EXPECT_EQ(s.TotalRows(), 5000);
  int64_t n = s.Rows();
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 5000);
  EXPECT_EQ(n % 256, 1) << "visible rows are the spilled first row plus whole publications";
  // Every row that is visible can be read.
  auto p = s.ReadRows(0, n);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(static_cast<int64_t>(p->rows.size()), n);
  EXPECT_EQ(p->rows.back()[0], std::to_string(n - 1));
}

TEST(Spool, ReadersSurviveAppendSpillAndDispose) {
  TempDir d;
  for (int round = 0; round < 4; round++) {
    auto s = std::make_shared<ResultSpool>("c", Cols(2), CapsIn(d, 50000));
    std::atomic<bool> done{false};
    std::atomic<int64_t> pages{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
      readers.emplace_back([&, t] {
        std::mt19937 rng(t + round * 10);
        while (!done) {
          int64_t n = s->Rows();
          int64_t from = n > 0 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(n)) : 0;
          auto p = s->ReadRows(from, 50);
          if (!p) {
            ASSERT_TRUE(p.error().Is(kErrResultExpired)) << p.error().Message();
            continue;
          }
          for (size_t k = 0; k < p->rows.size(); k++)
            ASSERT_EQ(p->rows[k], RowFor(from + static_cast<int64_t>(k)));
          pages++;
        }
      });
    }
    std::thread writer([&] {
      for (int64_t i = 0; i < 20000; i++) {
        s->Append(RowFor(i));
        // Dispose in the middle of the writing in some rounds.
        if (round % 2 == 1 && i == 10000 + round * 1000) s->Dispose();
      }
      s->Finish(false);
    });
    writer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s->Dispose();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_GT(pages.load(), 0);
  }
}

TEST(SpoolDir, RefusesDirectoriesThatAreNotOurs) {
  TempDir d;
  // A shared quelt-spool that is not 0700 makes us use the per-user name.
  ASSERT_EQ(mkdir((d / "quelt-spool").c_str(), 0777), 0);
  chmod((d / "quelt-spool").c_str(), 0777);
  auto p = SpoolProcessDir(d.path());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, fmt::format("{}/quelt-spool-{}/{}", d.path(), geteuid(), getpid()));

  // A link planted in place of the directory is not followed.
  TempDir e, target;
  ASSERT_EQ(symlink(target.path().c_str(), (e / "quelt-spool").c_str()), 0);
  ResultSpool s("l", Cols(1), CapsIn(e, 1));
  s.Append(Row{std::string("v")});
  s.Finish(false);
  EXPECT_FALSE(s.StoreError());
  EXPECT_EQ(SpoolTesting::SpillPath(s).rfind(fmt::format("{}/quelt-spool-{}/", e.path(), geteuid()), 0), 0u);
  EXPECT_EQ(access((target / std::to_string(getpid())).c_str(), F_OK), -1);

  // A file planted under the spill file's name is never opened or truncated.
  TempDir f;
  auto pd = SpoolProcessDir(f.path());
  ASSERT_TRUE(pd);
  quelt::testing::WriteText(*pd + "/rid-planted.spool", "keep", 0644);
  ResultSpool planted("planted", Cols(1), CapsIn(f, 1));
  planted.Append(Row{std::string("v")});
  planted.Finish(false);
  ASSERT_TRUE(planted.StoreError());
  EXPECT_EQ(planted.Rows(), 1);  // still readable from memory
  EXPECT_EQ(planted.ReadRows(0, 1)->rows[0][0], "v");
  EXPECT_EQ(quelt::testing::ReadText(*pd + "/rid-planted.spool"), "keep");
}

// The spill directory's source (a setting read from a file) is asked when a
// result spills, and only then; an empty answer leaves the caps' directory.
TEST(SpoolDir, TheDirectorySourceIsAskedWhenAResultSpills) {
  TempDir caps, chosen;
  int asked = 0;
  std::string answer = chosen.path();
  SpoolDirSource source = [&] {
    ++asked;
    return answer;
  };
  ResultSpool small("small", Cols(1), CapsIn(caps), source);
  small.Append(Row{std::string("v")});
  small.Finish(false);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(SpoolTesting::SpillPath(small), "");

  ResultSpool big("big", Cols(1), CapsIn(caps, 1), source);
  for (int i = 0; i < 3; ++i) big.Append(Row{std::string("v")});
  big.Finish(false);
  EXPECT_FALSE(big.StoreError());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(SpoolTesting::SpillPath(big).rfind(chosen.path() + "/quelt-spool", 0), 0u) << SpoolTesting::SpillPath(big);

  answer.clear();
  ResultSpool fallback("fallback", Cols(1), CapsIn(caps, 1), source);
  fallback.Append(Row{std::string("v")});
  fallback.Finish(false);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(SpoolTesting::SpillPath(fallback).rfind(caps.path() + "/quelt-spool", 0), 0u) << SpoolTesting::SpillPath(fallback);
  EXPECT_EQ(big.ReadRows(0, 3)->rows.size(), 3u);
}

TEST(SpoolDir, SweepRemovesOnlyDeadProcessesDirectoriesOfOurs) {
  TempDir d, outside;
  std::string top = d / "quelt-spool";
  ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
  auto mk = [&](const std::string& name) {
    ASSERT_EQ(mkdir((top + "/" + name).c_str(), 0700), 0);
    quelt::testing::WriteText(top + "/" + name + "/rid-x.spool", "x", 0600);
  };
  std::string self = std::to_string(getpid());
  mk(self);
  mk("1001");       // alive
  mk("1002");       // alive under another user (EPERM)
  mk("1003");       // dead
  mk("1004extra");  // dead: the leading digits count
  mk("abc");        // no number
  mk("0");
  quelt::testing::WriteText(top + "/1005", "plain file", 0600);
  quelt::testing::WriteText(outside / "victim", "v", 0600);
  ASSERT_EQ(symlink(outside.path().c_str(), (top + "/1006").c_str()), 0);
  // A dead process's directory that belongs to someone else stays.
  mk("1007");
  bool chowned = geteuid() == 0 && chown((top + "/1007").c_str(), 65534, 65534) == 0;

  SweepSpoolDir(d.path(), [](pid_t pid) -> int {
    if (pid == 1001) return 0;
    if (pid == 1002) return EPERM;
    return ESRCH;
  });
  auto exists = [&](const std::string& name) { return access((top + "/" + name).c_str(), F_OK) == 0; };
  EXPECT_TRUE(exists(self));
  EXPECT_TRUE(exists("1001"));
  EXPECT_TRUE(exists("1002"));
  EXPECT_FALSE(exists("1003"));
  EXPECT_FALSE(exists("1004extra"));
  EXPECT_TRUE(exists("abc"));
  EXPECT_TRUE(exists("0"));
  EXPECT_EQ(quelt::testing::ReadText(top + "/1005"), "plain file");
  EXPECT_TRUE(exists("1006"));
  EXPECT_EQ(quelt::testing::ReadText(outside / "victim"), "v");
  if (chowned) {
    EXPECT_TRUE(exists("1007"));
  }
  // A missing directory ends the sweep quietly.
  SweepSpoolDir(d / "nosuch");
}

}  // namespace
}  // namespace quelt::db
