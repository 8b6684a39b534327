#include "db/pg/keywords.h"

#include <cstdint>
#include <string>

#include <pg_query.h>

namespace quelt::db::pg {
namespace {

// The scanner's answer is a small protocol-buffer message:
//   ScanResult { int32 version = 1; repeated ScanToken tokens = 2; }
//   ScanToken  { int32 start = 1; int32 end = 2; Token token = 4; KeywordKind keyword_kind = 5; }
// Only these few fields are read, straight from the wire format.
class Wire {
 public:
  Wire(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool Done() const { return p_ >= end_; }
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && p_ < end_; shift += 7) {
      uint8_t b = *p_++;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Reads one field: its number, wire type and (for varints) value, or the
  // bytes of a length-delimited one. Other wire types are skipped.
  bool Field(uint32_t& number, uint32_t& type, uint64_t& value, Wire& bytes) {
    uint64_t key;
    if (!Varint(key)) return false;
    number = static_cast<uint32_t>(key >> 3);
    type = static_cast<uint32_t>(key & 7);
    switch (type) {
      case 0:
        return Varint(value);
      case 2: {
        uint64_t len;
        if (!Varint(len) || len > static_cast<uint64_t>(end_ - p_)) return false;
        bytes = Wire(p_, static_cast<size_t>(len));
        p_ += len;
        return true;
      }
      case 1:
        if (end_ - p_ < 8) return false;
        p_ += 8;
        return true;
      case 5:
        if (end_ - p_ < 4) return false;
        p_ += 4;
        return true;
      default:
        return false;
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

KeywordKind FromWire(uint64_t v) {
  switch (v) {
    case 1: return KeywordKind::Unreserved;
    case 2: return KeywordKind::ColumnName;
    case 3: return KeywordKind::TypeFuncName;
    case 4: return KeywordKind::Reserved;
    default: return KeywordKind::None;
  }
}

}  // namespace

KeywordKind KeywordKindOf(std::string_view word) {
  if (word.empty() || word.size() > 64) return KeywordKind::None;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return KeywordKind::None;
  std::string text(word);
  PgQueryScanResult r = pg_query_scan(text.c_str());
  struct Free {
    PgQueryScanResult& r;
    ~Free() { pg_query_free_scan_result(r); }
  } free{r};
  if (r.error || !r.pbuf.data) return KeywordKind::None;
  Wire msg(reinterpret_cast<const uint8_t*>(r.pbuf.data), r.pbuf.len);
  KeywordKind kind = KeywordKind::None;
  int tokens = 0;
  while (!msg.Done()) {
    uint32_t number = 0, type = 0;
    uint64_t value = 0;
    Wire bytes(nullptr, 0);
    if (!msg.Field(number, type, value, bytes)) return KeywordKind::None;
    if (number != 2 || type != 2) continue;
    ++tokens;
    uint64_t start = 0, end = 0, kw = 0;
    while (!bytes.Done()) {
      uint32_t n = 0, t = 0;
      uint64_t v = 0;
      Wire inner(nullptr, 0);
      if (!bytes.Field(n, t, v, inner)) return KeywordKind::None;
      if (t != 0) continue;
      if (n == 1) start = v;
      if (n == 2) end = v;
      if (n == 5) kw = v;
    }
    if (start != 0 || end != word.size()) return KeywordKind::None;
    kind = FromWire(kw);
  }
  return tokens == 1 ? kind : KeywordKind::None;
}

}  // namespace quelt::db::pg
