// Rows written straight as text read exactly as their JSON values encode.
#include <gtest/gtest.h>

#include "db/pg/records.h"
#include "server/api/stream_records.h"
#include "server/http/respond.h"

namespace quelt::testing {
namespace {

// Each event is encoded twice, by EncodeRecord straight to text and by EncodeJSON from the value
// db::ToJSON builds, and the two strings must match byte for byte. The expected side is computed,
// not spelled out, so a change of format has to be made in both encoders together.
TEST(StreamRecords, RowsTextEqualsTheValuesEncoding) {
  // The cells cover a row with no cells, null beside the empty string, markup characters, control
  // bytes, the separators U+2028 and U+2029, and bytes that are not UTF-8, such as a lead byte
  // \xc3 with nothing after it.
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
    // No rows are added here, so the empty list is compared too.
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

// Every other record, written straight as text, reads exactly as its JSON
// value encodes: each optional key present and absent, texts that need
// escaping.
TEST(StreamRecords, EveryRecordTextEqualsTheValuesEncoding) {
  // One text for the free-form fields below. The \xc3 before the blank is a lead byte without its
  // continuation, while the \xc3\xa9 after it is a valid character, so a bad byte must not spoil
  // what follows.
  const std::string nasty = "<b>&\"\\ \x01\n\xe2\x80\xa8 \xff\xc3 \xc3\xa9";
  std::vector<db::Event> events;
  db::StartEvent noCols;
  noCols.statement = 3;
  events.push_back(noCols);
  db::StartEvent cols;
  cols.statement = 1;
  cols.resultId = "0123456789abcdef0123456789abcdef";
  cols.columns = std::vector<db::Column>{{"id", "int4", false}, {nasty, "unknown", true}};
  events.push_back(cols);
  // A column list that is set but empty, unlike noCols, where it is never assigned.
  db::StartEvent emptyCols;
  emptyCols.resultId = "r";
  emptyCols.columns = std::vector<db::Column>{};
  events.push_back(emptyCols);
  db::NoticeEvent bare;
  bare.severity = "NOTICE";
  bare.message = "m";
  // Too large for 32 bits.
  bare.at = 1765950000123;
  events.push_back(bare);
  // Filled by position, so a field added to or moved within the struct shifts these values.
  db::NoticeEvent full{2, "WARNING", "01000", nasty, "d", "h", "w", 5};
  events.push_back(full);
  db::EndEvent ddl;
  ddl.statement = 1;
  ddl.commandTag = "CREATE TABLE";
  ddl.at = 7;
  events.push_back(ddl);
  db::EndEvent rows;
  rows.statement = 2;
  rows.resultId = "r";
  rows.rowCount = 10;
  rows.totalRows = 12;
  rows.rowsAffected = 12;
  rows.truncated = true;
  rows.commandTag = "SELECT 12";
  rows.durationMs = 3;
  rows.droppedNotices = 500;
  rows.storageWarning = "result no longer fits the spool: " + nasty;
  // A negative number, so the sign is compared as well.
  rows.at = -1;
  events.push_back(rows);
  db::ErrorEvent err;
  err.statement = 1;
  err.message = "query canceled";
  events.push_back(err);
  db::ErrorEvent serverErr{4, "ERROR: " + nasty, "42P01", 15, "d", "h", "w", 9};
  events.push_back(serverErr);
  db::EditableEvent editable;
  editable.resultId = "r";
  editable.schema = "public";
  editable.table = nasty;
  editable.pk = {"id", nasty};
  editable.editable = {true, false, true};
  events.push_back(editable);
  db::EditableEvent none;
  events.push_back(none);
  for (const auto& e : events) EXPECT_EQ(server::EncodeRecord(e), server::EncodeJSON(db::ToJSON(e)));

  // There is no db event to convert here, so the expected object is built by hand, for all four
  // pairs of flags. boost::json::object keeps keys in insertion order, so leave the assignments in
  // this order.
  for (bool reset : {false, true})
    for (bool changed : {false, true}) {
      boost::json::object done;
      done["type"] = "done";
      done["txStatus"] = "tx";
      done["sessionReset"] = reset;
      // The largest 32-bit unsigned value, 2^32 - 1; passed through a signed int it would
      // typically read -1.
      done["backendPid"] = uint32_t{4294967295u};
      done["schemaChanged"] = changed;
      EXPECT_EQ(server::EncodeDone("tx", reset, 4294967295u, changed), server::EncodeJSON(done));
    }
}

}  // namespace
}  // namespace quelt::testing
