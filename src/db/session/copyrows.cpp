/*
 * Holds the helpers for reading a query through COPY: a bounded store of primary keys by table
 * name, the mapping of a server position back to the user's text, and the decoder of one COPY text
 * line. They share no state with each other. The decoder copies just the fields that contain
 * escapes and leaves the others in place in the line.
 */
#include "db/session/copyrows.h"

#include <cstring>


namespace quelt::db {
namespace {

constexpr size_t kMaxKeyHints = 256;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An empty key returns before the statement is parsed, and it does not remove a key noted earlier.
void KeyHints::Learn(std::string_view statement, const std::vector<std::string>& pk) {
  if (pk.empty()) return;
  if (auto table = sql::QueryTable(statement)) Learn(*table, pk);
}

void KeyHints::Learn(const std::pair<std::string, std::string>& table, const std::vector<std::string>& pk) {
  if (pk.empty()) return;
  // A new name arriving at 256 entries empties the whole map and is then stored alone; a name
  // already present is overwritten without that.
  if (keys_.size() >= kMaxKeyHints && !keys_.contains(table)) keys_.clear();
  keys_[table] = pk;
}

const std::vector<std::string>* KeyHints::Key(const std::string& schema, const std::string& name) const {
  auto it = keys_.find({schema, name});
  return it == keys_.end() ? nullptr : &it->second;
}

// With stmtChars 20 and charsBefore 10, position 7 maps to 11 and 26 to 30, while 6 and 27 fall
// outside and give 0.
int64_t UserPosition(const CopyPlan& plan, int64_t copyPosition) {
  constexpr int64_t kPrefix = 6;  // "COPY ("
  if (copyPosition <= kPrefix || copyPosition > kPrefix + plan.stmtChars) return 0;
  return copyPosition - kPrefix + plan.charsBefore;
}

bool DecodeCopyLine(std::string_view line, size_t ncols, std::vector<CellRef>& cells, std::string& scratch) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  cells.clear();
  // Decoded text is never longer than its escaped form.
  if (scratch.size() < line.size()) scratch.resize(line.size());
  // Taken after the resize, which may move the buffer. Decoded fields are laid end to end from
  // here, and no further growth happens while cells point into it.
  char* out = scratch.data();
  const char* p = line.data();
  const char* end = p + line.size();
  // The loop below makes at least one cell even from an empty line, so a row of no columns needs
  // its own answer.
  if (ncols == 0) return line.empty();
  for (;;) {
    const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(end - p)));
    const char* fend = tab ? tab : end;
    size_t len = static_cast<size_t>(fend - p);
    const char* bs = static_cast<const char*>(std::memchr(p, '\\', len));
    if (!bs) {
      cells.push_back(CellRef{p, len});
    } else if (len == 2 && p[1] == 'N') {
      cells.push_back(CellRef{nullptr, 0});
    } else {
      char* start = out;
      size_t plain = static_cast<size_t>(bs - p);
      std::memcpy(out, p, plain);
      out += plain;
      for (const char* q = bs; q < fend;) {
        // A backslash that ends the field has nothing to escape and is copied as it stands.
        if (*q != '\\' || q + 1 == fend) {
          *out++ = *q++;
          continue;
        }
        char c = q[1];
        q += 2;
        switch (c) {
          case 'b': *out++ = '\b'; break;
          case 'f': *out++ = '\f'; break;
          case 'n': *out++ = '\n'; break;
          case 'r': *out++ = '\r'; break;
          case 't': *out++ = '\t'; break;
          case 'v': *out++ = '\v'; break;
          case 'x': {
            int v = q < fend ? HexValue(*q) : -1;
            if (v < 0) {
              *out++ = 'x';
              break;
            }
            q++;
            // Takes at most two hex digits: \x41 gives 4 * 16 + 1 = 65, the letter A, and a third
            // digit would be plain text.
            if (q < fend && HexValue(*q) >= 0) v = v * 16 + HexValue(*q++);
            *out++ = static_cast<char>(v);
            break;
          }
          default:
            if (c >= '0' && c <= '7') {
              // Up to three octal digits in all: \101 gives (1 * 8 + 0) * 8 + 1 = 65.
              int v = c - '0';
              for (int k = 0; k < 2 && q < fend && *q >= '0' && *q <= '7'; k++) v = v * 8 + (*q++ - '0');
              *out++ = static_cast<char>(v);
            } else {
              *out++ = c;
            }
        }
      }
      cells.push_back(CellRef{start, static_cast<size_t>(out - start)});
    }
    if (!tab) break;
    p = tab + 1;
  }
  // The count is checked after the split, so cells is filled even when the result is false.
  return cells.size() == ncols;
}

}  // namespace quelt::db
