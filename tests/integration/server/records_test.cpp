// Rows written straight as text read exactly as their JSON values encode.
#include <gtest/gtest.h>

#include "db/pg/records.h"
#include "server/api/stream_records.h"
#include "server/http/respond.h"

namespace quelt::testing {
namespace {

TEST(StreamRecords, RowsTextEqualsTheValuesEncoding) {
  std::vector<db::Row> rows = {
      {},
      {std::nullopt},
      {std::string(""), std::nullopt, std::string("plain")},
      {std::string("<script>&amp;</script>"), std::string("quote \" back \\ slash")},
      {std::string("ctl \x01\x1f\t\n\r end"), std::string("\xe2\x80\xa8 line sep \xe2\x80\xa9")},
      {std::string("broken \xff\xfe utf8 \xc3"), std::string("emoji \xf0\x9f\x98\x80 and \xc3\xa9")},
  };
  for (int64_t offset : {int64_t{0}, int64_t{9999000}}) {
    db::RowsEvent e;
    e.resultId = "r<1>&";
    e.offset = offset;
    e.rows = rows;
    db::Event ev = e;
    EXPECT_EQ(server::EncodeRecord(ev), server::EncodeJSON(db::ToJSON(ev)));
    db::RowsEvent none;
    none.resultId = "r2";
    db::Event noneEv = none;
    EXPECT_EQ(server::EncodeRecord(noneEv), server::EncodeJSON(db::ToJSON(noneEv)));
  }
  db::ProgressEvent p;
  p.resultId = "r3";
  p.rowCount = 42;
  db::Event pe = p;
  EXPECT_EQ(server::EncodeRecord(pe), server::EncodeJSON(db::ToJSON(pe)));
}

}  // namespace
}  // namespace quelt::testing
