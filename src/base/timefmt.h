// Wall-clock instants and their RFC 3339 text (up to nine fractional digits,
// trailing zeros dropped, the local zone's offset). The zero Time is
// 0001-01-01T00:00:00Z, the value files use for "never".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelt::base {

struct Time {
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec = kZeroSec;                            // seconds since the Unix epoch
  int32_t nsec = 0;                                  // 0..999999999
  // Zone offset in seconds to print with; none means the local zone.
  std::optional<int32_t> offset;

  static Time Now();
  static Time FromUnixMilli(int64_t ms);
  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  int64_t UnixMilli() const { return sec * 1000 + nsec / 1000000; }
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  auto operator<=>(const Time& o) const {
    return sec != o.sec ? sec <=> o.sec : nsec <=> o.nsec;
  }
};

// RFC 3339 with nanoseconds, trailing zeros dropped; local offset unless the
// Time carries one; "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// Reads RFC 3339 text with or without fractional seconds.
Result<Time> ParseRFC3339(std::string_view text);

// Milliseconds since the Unix epoch, now.
int64_t NowMillis();

// Now in whole seconds in UTC, as RFC 3339: "2026-05-04T09:08:07Z" (the
// stamps of history entries, agent sessions and cloud records).
std::string NowUTCSeconds();

}  // namespace quelt::base
