/*
 * Converts between instants, held as epoch seconds plus nanoseconds, and RFC 3339 text. Formatting
 * adds the zone offset, splits the sum into days and seconds of the day, and turns the days into a
 * civil date. Parsing runs the other way and subtracts the offset. Both rely on floored division,
 * so instants before 1970 work too.
 */
#include "base/timefmt.h"

#include <ctime>
#include <chrono>

#include "base/quote.h"

namespace quelt::base {
namespace {

// Days since 1970-01-01 to civil date, valid for any proleptic Gregorian year.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 0000-03-01, so that a leap day falls at the end of its counted year. For
  // 1970-01-01, z becomes 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives
  // January 1; the year 1969 then moves on by one.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Inverse of CivilFromDays: January and February count as months 10 and 11 of the previous year,
// so 1970-01-01 yields doy 306 and a result of 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Plain division truncates toward zero; this rounds down for negatives, so -1 ms becomes second -1
// with 999000000 ns and nsec stays non-negative.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int32_t LocalOffset(int64_t sec) {
  // Beyond 2^40 seconds either way the zone is not looked up and UTC is used, as when localtime_r
  // fails.
  if (sec < -(int64_t(1) << 40) || sec > (int64_t(1) << 40)) return 0;
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  Time t;
  t.sec = FloorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - t.sec * 1000000000);
  return t;
}

std::string NowUTCSeconds() {
  Time t = Time::Now();
  // Every run stamps its history entry: the text of the last second this
  // thread formatted serves again until the second changes.
  thread_local int64_t lastSec = 0;
  thread_local std::string lastText;
  // The empty check forces the first formatting, since lastSec starts at a valid second.
  if (lastText.empty() || t.sec != lastSec) {
    t.nsec = 0;
    t.offset = 0;
    lastText = FormatRFC3339(t);
    lastSec = t.sec;
  }
  return lastText;
}

Time Time::FromUnixMilli(int64_t ms) {
  Time t;
  t.sec = FloorDiv(ms, 1000);
  t.nsec = static_cast<int32_t>((ms - t.sec * 1000) * 1000000);
  return t;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatRFC3339(const Time& t) {
  // The zero Time prints in UTC even if it carries an offset. A local offset is the one in force
  // at that instant, so daylight saving is followed.
  int32_t off = t.IsZero() ? 0 : (t.offset ? *t.offset : LocalOffset(t.sec));
  int64_t local = t.sec + off;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (t.nsec) {
    std::string frac = fmt::format("{:09}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parse time {}: not RFC 3339", Quote(s)); };
  auto num = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length test comes before the direct indexing it protects; 20 is the 19 fixed characters
  // plus at least a zone letter.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) ||
      s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped; the loop below pads shorter fractions, so
      // ".5" becomes 500000000.
      if (digits < 9) { nsec = nsec * 10 + (s[pos] - '0'); ++digits; }
      ++pos;
    }
    if (pos == start) return bad();
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int32_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om))
      return bad();
    off = static_cast<int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  t.sec = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
          h * 3600 + mi * 60 + se - off;
  t.nsec = static_cast<int32_t>(nsec);
  // Kept so that formatting prints the zone that was read, not the local one.
  t.offset = off;
  return t;
}

}  // namespace quelt::base
