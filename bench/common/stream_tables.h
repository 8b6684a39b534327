// The big tables the stream benchmarks read (1M x 6 and 10M x 2), the
// connection they read them on, and their one-time creation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "pg.h"

namespace quelt::bench {

struct StreamTable {
  std::string name;
  int64_t rows;
  std::string columns, select;
};

inline const StreamTable kWideTable{
    "quelt_bench_stream_1000000", 1000000, "a int, b bigint, c text, d timestamptz, e numeric, f bool",
    "g, g::bigint * 1000003, left(md5(g::text), 20), timestamptz '2024-01-01' + g * interval '1 second',"
    " round(g / 7.0, 4), g % 2 = 0"};
inline const StreamTable kNarrowTable{"quelt_bench_rows_10m_2", 10000000, "a int, b text",
                                      "g, left(md5(g::text), 12)"};

inline config::Connection StreamTarget() { return TestConnection(); }

// Creates t unless it exists (it is kept between runs); false on failure,
// printed with the bench's name.
inline bool EnsureStreamTable(const char* bench, const StreamTable& t) {
  config::Connection c = StreamTarget();
  if (Exec(bench, c, fmt::format("select 1 from {} limit 0", t.name))) return true;
  std::fprintf(stderr, "creating %s ...\n", t.name.c_str());
  return Exec(bench, c, fmt::format("create table {} ({})", t.name, t.columns)) &&
         Exec(bench, c, fmt::format("insert into {} select {} from generate_series(1, {}) g", t.name, t.select, t.rows)) &&
         Exec(bench, c, "vacuum analyze " + t.name);
}

}  // namespace quelt::bench
