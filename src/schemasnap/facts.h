// What a snapshot's check finds and its manager keeps, as plain values: the
// horizon and fingerprint of the catalogues, the owners of changed rows, the
// summary beside _meta.json, and a file to write. No libpq: the server
// includes these through manager.h.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace quelt::schemasnap {

// The transaction horizon of one statement's snapshot.
struct Horizon {
  uint64_t XMax = 0;   // 0: unknown
  bool Quiet = false;  // no transaction was in progress
  bool operator==(const Horizon&) const = default;
};

// A fingerprint with the horizon of the snapshot it was computed in.
struct Fingerprint {
  std::string Digest;  // "3:" and 32 hex digits
  Horizon At;
  std::string Shape;  // the catalogues' row counts (32 hex digits)
};

// One catalogue's rows at a horizon: its key in the fingerprint, how many
// rows it has, and the sum of a 64-bit hash of each row's identity alone
// (an updated row leaves it as it was; an added or removed one moves it);
// with its entry in the fingerprint (the sum of the rows' hashes seeded
// with their xmin) when that is known.
struct Catalogue {
  char Key = 0;
  int64_t Rows = 0;
  __int128 Ids = 0;
  std::optional<__int128> Sum = std::nullopt;
  bool operator==(const Catalogue&) const = default;
};

// Whose catalogue row changed: a kind ("c" relation, "t" type, "p"
// routine, "e" extension, "n" schema, "x" nothing a snapshot stores) and an
// oid.
struct Owner {
  char Kind = 0;
  uint32_t OID = 0;
  auto operator<=>(const Owner&) const = default;
};

// What a check needs to answer "unchanged": the build's facts, its
// fingerprint and the latest horizon that fingerprint was seen at. Kept as
// _check.json (one small object) and in memory.
struct Summary {
  std::string Fingerprint;
  Horizon At;
  std::string Shape;            // of the catalogues at At; empty: unknown
  std::vector<Catalogue> Base;  // the catalogues at At; empty: unknown
  base::Time GeneratedAt;
  int64_t DurationMS = 0;
  int ObjectCount = 0;
  std::string ServerVersion;
};

// One file to put in place of another (or of none).
struct FileWrite {
  std::string path, content;
};

}  // namespace quelt::schemasnap
