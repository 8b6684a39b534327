/*
 * Finds out, in steps of rising cost, whether the catalogues of a PostgreSQL database changed and
 * which owners a change touches. LoadHorizon gives what Unmoved compares, and LoadQuick what
 * QuickUnchanged and UntouchedCatalogues judge. LoadChanges reads the catalogues that are not
 * known to be untouched, and ChangedOwners sets its result against the earlier entries.
 * ReadSummary and WriteSummary keep horizon, shape and entries between checks. The per-catalogue
 * lists are optional knowledge: an unreadable one in the quick answer or the summary file is
 * dropped, which costs a fuller read but not the call.
 */
#include "schemasnap/check.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "base/files.h"
#include "base/jsonfmt.h"
#include "db/pg/io.h"
#include "schemasnap/queries.h"

namespace quelt::schemasnap {
namespace json = boost::json;

namespace {

// The whole text must be digits: "12x" fails because the parse stops before the end. It may still
// have set `out` to 12 by then, so callers must not use `out` after false.
bool ParseU64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Reads row 0 without asking whether there is one, so callers test the tuple count first. Booleans
// arrive in text form, where true is "t".
base::Result<Horizon> HorizonOf(const PGresult* r, int xmaxCol, int quietCol) {
  if (PQgetisnull(r, 0, xmaxCol) || PQgetisnull(r, 0, quietCol)) return base::Fail("horizon: no value");
  Horizon h;
  if (!ParseU64(PQgetvalue(r, 0, xmaxCol), h.XMax)) return base::Fail("horizon: bad xmax");
  h.Quiet = std::string_view(PQgetvalue(r, 0, quietCol)) == "t";
  return h;
}

// A decimal integer that may not fit 64 bits (a sum of 64-bit hashes).
bool ParseI128(std::string_view s, __int128& out) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  // 38 digits are the most that always fit: 10^38 - 1 is below 2^127 (about 1.7 * 10^38), so the
  // loop below cannot overflow. A lone "-" is empty by now and fails too.
  if (s.empty() || s.size() > 38) return false;
  __int128 v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = neg ? -v : v;
  return true;
}

std::string FormatI128(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // The lowest value has no positive counterpart, so -v would overflow. Adding 1 first and giving
  // it back as unsigned avoids that: -5 becomes -(-4) + 1 = 5.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (u) out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10))), u /= 10;
  return neg ? "-" + out : out;
}

// "kind:oid:id" (or "kind:oid" when withId is false).
bool ParseWritten(std::string_view s, bool withId, Written& w) {
  // With an id, "k:120:-7" gives kind k, OID 120 and id -7; without one, "k:120" is the whole
  // text. On false, `w` may be partly filled.
  if (s.size() < 3 || s[1] != ':') return false;
  w.Of.Kind = s[0];
  s.remove_prefix(2);
  auto colon = s.find(':');
  std::string_view oid = withId ? s.substr(0, colon) : s;
  // Must come before the id is cut out: npos + 1 wraps to 0, and the OID text would then be read
  // as the id too.
  if (withId && colon == std::string_view::npos) return false;
  uint64_t o = 0;
  if (!ParseU64(oid, o) || o > UINT32_MAX) return false;
  w.Of.OID = static_cast<uint32_t>(o);
  if (!withId) return true;
  std::string_view id = s.substr(colon + 1);
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), w.Id);
  return ec == std::errc() && p == id.data() + id.size();
}

// A text array of simple elements ("{a,b}"; no quoting needed), null: none.
template <class F>
bool EachElement(const PGresult* r, int row, int col, F&& f) {
  // Null and "{}" both succeed without calling `f`. A false from `f` ends the walk and becomes the
  // result, so one bad element fails the whole array.
  if (PQgetisnull(r, row, col)) return true;
  std::string_view s(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
  s = s.substr(1, s.size() - 2);
  while (!s.empty()) {
    auto comma = s.find(',');
    if (!f(s.substr(0, comma))) return false;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return true;
}

// Written rows at most this many per catalogue are sorted out into
// updates and additions; more are left to a full build.
constexpr size_t kMaxWritten = 16;

}  // namespace

std::vector<Catalogue> UntouchedCatalogues(const std::vector<Catalogue>& before, const Quick& q) {
  std::vector<Catalogue> out;
  for (const auto& b : before) {
    // An entry without a sum cannot stand in for a read, since LoadChanges has to hand the sum to
    // the query. The role names are left out of the quick answer, so nothing vouches for them.
    if (b.Key == 'z' || !b.Sum) continue;
    // Equal counts with nothing written also rule out a removal, as only an added row could have
    // made up for it. If LoadQuick dropped its list, nothing matches and no catalogue is skipped.
    for (const auto& qc : q.Catalogues)
      if (qc.Key == b.Key && qc.Rows == b.Rows && qc.Written == 0) out.push_back(b);
  }
  return out;
}

base::Result<Changes> LoadChanges(const base::Context& ctx, db::pg::Conn& c, const Horizon* since,
                                  const std::vector<Catalogue>& untouched) {
  // Stays null without a horizon, which is how the query is told that no written rows are asked
  // for.
  std::optional<std::string> xmax;
  if (since) xmax = std::to_string(since->XMax);
  std::string given = "{", reading;
  // Builds a text array of key:rows:sum:ids, such as "{a:12:900:-55,b:3:40:8}". A size above 1
  // means an entry already follows the brace, so a comma is due.
  for (const auto& u : untouched) {
    if (given.size() > 1) given += ',';
    given += std::string(1, u.Key) + ":" + std::to_string(u.Rows) + ":" + FormatI128(u.Sum.value_or(0)) + ":" +
             FormatI128(u.Ids);
  }
  given += '}';
  // Collects the keys still to be read: with a and c untouched, the text starts "bde". The loop
  // stops before z, which UntouchedCatalogues never returns either.
  for (char k = 'a'; k <= 'y'; ++k)
    if (std::none_of(untouched.begin(), untouched.end(), [&](const Catalogue& u) { return u.Key == k; }))
      reading += k;
  db::Params params{xmax, given};
  std::string partial;
  if (!untouched.empty()) partial = ChangesQueryReading(reading);
  auto r = db::Exec(ctx, c, untouched.empty() ? ChangesQuery() : partial, params);
  if (!r) return std::unexpected(r.error());
  const PGresult* res = r->get();
  const int n = PQntuples(res);
  if (n < 1 || PQnfields(res) != 10 || PQgetisnull(res, 0, 0) || PQgetisnull(res, 0, 1))
    return base::Fail("changes query: no digest");
  Changes out;
  out.At.Digest = "3:" + std::string(PQgetvalue(res, 0, 0));
  out.At.Shape = PQgetvalue(res, 0, 1);
  auto h = HorizonOf(res, 2, 3);
  if (!h) return std::unexpected(h.error());
  out.At.At = *h;
  // Row 0 carries the digest, shape and horizon; each later row describes one catalogue in columns
  // 4 to 9. A null count or identity sum comes back from libpq as empty text and fails the parse.
  for (int i = 1; i < n; ++i) {
    Catalogue cat;
    const char* key = PQgetvalue(res, i, 4);
    uint64_t rows = 0;
    if (PQgetisnull(res, i, 4) || std::strlen(key) != 1 || !ParseU64(PQgetvalue(res, i, 5), rows) ||
        !ParseI128(PQgetvalue(res, i, 6), cat.Ids))
      return base::Fail("changes query: bad catalogue row");
    // A missing or unreadable sum is no error. The entry just stays without one, so
    // UntouchedCatalogues will pass it over and WriteSummary will leave out "sums".
    if (__int128 sum = 0; !PQgetisnull(res, i, 9) && ParseI128(PQgetvalue(res, i, 9), sum)) cat.Sum = sum;
    cat.Key = key[0];
    cat.Rows = static_cast<int64_t>(rows);
    std::vector<Written> written;
    bool ok = EachElement(res, i, 7,
                          [&](std::string_view e) {
                            Written w;
                            if (!ParseWritten(e, true, w)) return false;
                            written.push_back(w);
                            return true;
                          }) &&
              EachElement(res, i, 8, [&](std::string_view e) {
                Written w;
                if (!ParseWritten(e, false, w)) return false;
                out.Others.push_back(w.Of);
                return true;
              });
    if (!ok) return base::Fail("changes query: bad written row");
    out.Catalogues.push_back(cat);
    // Pushed together with the catalogue, so that Rows[i] belongs to Catalogues[i]; ChangedOwners
    // walks both by one index.
    out.Rows.push_back(std::move(written));
  }
  return out;
}

// An empty list means that no owner changed, nullopt that the answer is unknown; callers must keep
// the two apart. Both sides must hold the same keys in the same order, so an empty `before` (no
// stored entries) gives nullopt against any catalogues.
std::optional<std::vector<Owner>> ChangedOwners(const std::vector<Catalogue>& before, const Changes& now) {
  if (before.size() != now.Catalogues.size() || now.Rows.size() != before.size()) return std::nullopt;
  std::vector<Owner> owners;
  for (size_t i = 0; i < before.size(); ++i) {
    const Catalogue& was = before[i];
    const Catalogue& is = now.Catalogues[i];
    const auto& written = now.Rows[i];
    if (was.Key != is.Key) return std::nullopt;
    // The role names (no owner of their own): any difference at all.
    if (is.Key == 'z') {
      if (was.Rows != is.Rows || was.Ids != is.Ids) return std::nullopt;
      continue;
    }
    if (written.size() > kMaxWritten) return std::nullopt;
    // Rows kept since the horizon, and rows gone from it (removed, or the
    // old versions of updated rows).
    const int64_t kept = is.Rows - static_cast<int64_t>(written.size());
    // With 10 rows before, 11 now and 3 written, 8 were kept and 2 are gone: two updates and one
    // addition, if the identities agree. More rows gone than written means that some were surely
    // removed.
    const int64_t gone = was.Rows - kept;
    if (kept < 0 || gone < 0 || gone > static_cast<int64_t>(written.size())) return std::nullopt;
    __int128 writtenIds = 0;
    for (const auto& w : written) writtenIds += w.Id;
    // What the rows gone had as identities; when nothing was removed, they
    // are the identities of `gone` of the written rows (their updates).
    const __int128 goneIds = was.Ids - (is.Ids - writtenIds);
    bool accounted = false;
    const uint32_t all = (1u << written.size()) - 1;
    // Tries each subset of `gone` written rows; in the example 20 + 30 = 50 accounts for both.
    // Which subset fits does not matter, since all written owners are reported. With nothing gone
    // only mask 0 counts, and goneIds must be 0. kMaxWritten bounds this to 65536 masks and keeps
    // the shifts within 32 bits.
    for (uint32_t mask = 0; mask <= all && !accounted; ++mask) {
      if (std::popcount(mask) != gone) continue;
      __int128 sum = 0;
      for (size_t b = 0; b < written.size(); ++b)
        if (mask & (1u << b)) sum += written[b].Id;
      accounted = sum == goneIds;
    }
    if (!accounted) return std::nullopt;
    for (const auto& w : written) {
      if (w.Of.Kind == 'x' || w.Of.Kind == 'n') return std::nullopt;
      owners.push_back(w.Of);
    }
  }
  for (const auto& o : now.Others) owners.push_back(o);
  // Several written rows can share an owner, and unique only drops neighbours, so the sort has to
  // come first.
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  return owners;
}

// Shape and Base stay empty, so QuickUnchanged and ChangedOwners cannot draw a conclusion from
// such a summary.
Summary SummaryOf(const Meta& m) {
  Summary s;
  s.Fingerprint = m.Fingerprint;
  s.GeneratedAt = m.GeneratedAt;
  s.DurationMS = m.DurationMS;
  s.ObjectCount = m.ObjectCount;
  s.ServerVersion = m.ServerVersion;
  return s;
}

base::Result<Horizon> LoadHorizon(const base::Context& ctx, db::pg::Conn& c) {
  auto r = db::Exec(ctx, c, kHorizonQuery);
  if (!r) return std::unexpected(r.error());
  if (PQntuples(r->get()) != 1 || PQnfields(r->get()) != 2) return base::Fail("horizon query: no row");
  return HorizonOf(r->get(), 0, 1);
}

base::Result<Fingerprint> LoadFingerprintAt(const base::Context& ctx, db::pg::Conn& c) {
  auto r = db::Exec(ctx, c, FingerprintQuery());
  if (!r) return std::unexpected(r.error());
  const PGresult* res = r->get();
  if (PQntuples(res) != 1 || PQnfields(res) != 4 || PQgetisnull(res, 0, 0) || PQgetisnull(res, 0, 3))
    return base::Fail("fingerprint query: no digest");
  Fingerprint f;
  // The same prefix as in LoadChanges, so digests from the two can be compared with each other.
  f.Digest = "3:" + std::string(PQgetvalue(res, 0, 0));
  f.Shape = PQgetvalue(res, 0, 3);
  // The columns are ordered differently from those of LoadChanges: here the horizon is in 1 and 2
  // and the shape in 3.
  auto h = HorizonOf(res, 1, 2);
  if (!h) return std::unexpected(h.error());
  f.At = *h;
  return f;
}

// Sends only since.XMax and does not look at since.Quiet. The counts prove something only for a
// quiet horizon, which QuickUnchanged tests and other users must ensure.
base::Result<Quick> LoadQuick(const base::Context& ctx, db::pg::Conn& c, const Horizon& since) {
  std::string xmax = std::to_string(since.XMax);
  db::Params params{xmax};
  auto r = db::Exec(ctx, c, QuickCheckQuery(), params);
  if (!r) return std::unexpected(r.error());
  const PGresult* res = r->get();
  if (PQntuples(res) != 1 || PQnfields(res) != 5 || PQgetisnull(res, 0, 0) || PQgetisnull(res, 0, 1))
    return base::Fail("quick check query: no answer");
  Quick q;
  q.Shape = PQgetvalue(res, 0, 0);
  uint64_t written = 0;
  if (!ParseU64(PQgetvalue(res, 0, 1), written)) return base::Fail("quick check query: bad count");
  q.Written = static_cast<int64_t>(written);
  auto h = HorizonOf(res, 2, 3);
  if (!h) return std::unexpected(h.error());
  q.At = *h;
  // "key:rows:written,...": one unreadable entry leaves them all unknown.
  std::string_view list = PQgetisnull(res, 0, 4) ? std::string_view() : PQgetvalue(res, 0, 4);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view e = list.substr(0, comma);
    auto c2 = e.rfind(':');
    uint64_t rows = 0, wr = 0;
    // In "a:12:0" the last colon is at 4, so rows is "12" and written "0". A last colon at 1 means
    // a field is missing, at 2 that the row count is empty.
    if (e.size() < 5 || e[1] != ':' || c2 <= 2 || !ParseU64(e.substr(2, c2 - 2), rows) ||
        !ParseU64(e.substr(c2 + 1), wr)) {
      // Shape, Written and the horizon stay valid, so QuickUnchanged can still answer; only the
      // skipping of single catalogues is lost.
      q.Catalogues.clear();
      break;
    }
    q.Catalogues.push_back({e[0], static_cast<int64_t>(rows), static_cast<int64_t>(wr)});
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return q;
}

base::Result<Summary> ReadSummary(const std::string& path) {
  auto text = ReadSnapshotFile(path);
  // Passed on unwrapped, so the caller can still recognise a missing file by its error.
  if (!text) return std::unexpected(text.error());
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return base::Failf("read {}: not a JSON object", path);
  const json::object& o = v.get_object();
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().get_string());
  };
  auto num = [&](const char* k) -> std::optional<int64_t> {
    auto it = o.find(k);
    // Only whole numbers within 64 signed bits count; 12.0 is held as a double and is treated as
    // absent.
    if (it == o.end() || !it->value().is_int64()) return std::nullopt;
    return it->value().get_int64();
  };
  auto fp = str("fingerprint"), at = str("generated_at"), version = str("server_version"), xmax = str("xmax");
  auto dur = num("duration_ms"), count = num("object_count");
  auto quiet = o.find("quiet");
  // These eight fields are required. "shape", "base" and "sums" may be missing and then only leave
  // less to conclude from.
  if (!fp || !at || !version || !xmax || !dur || !count || quiet == o.end() || !quiet->value().is_bool())
    return base::Failf("read {}: incomplete", path);
  auto t = base::ParseRFC3339(*at);
  if (!t) return base::Wrap("read " + path, t.error());
  Summary s;
  s.Fingerprint = *fp;
  s.GeneratedAt = *t;
  s.ServerVersion = *version;
  s.DurationMS = *dur;
  s.ObjectCount = static_cast<int>(*count);
  if (!ParseU64(*xmax, s.At.XMax)) return base::Failf("read {}: bad xmax", path);
  s.At.Quiet = quiet->value().get_bool();
  s.Shape = str("shape").value_or("");
  // "base": "key:rows:ids,..."; anything unreadable leaves it unknown.
  if (auto base = str("base")) {
    std::string_view b = *base;
    while (!b.empty()) {
      auto comma = b.find(',');
      std::string_view e = b.substr(0, comma);
      auto c1 = e.find(':'), c2 = e.rfind(':');
      Catalogue cat;
      uint64_t rows = 0;
      // "a:12:-55" has colons at 1 and 4, giving 12 rows and identity sum -55. An entry with a
      // single colon has c2 == c1 and is refused.
      if (c1 != 1 || c2 == c1 || !ParseU64(e.substr(2, c2 - 2), rows) || !ParseI128(e.substr(c2 + 1), cat.Ids)) {
        s.Base.clear();
        break;
      }
      cat.Key = e[0];
      cat.Rows = static_cast<int64_t>(rows);
      s.Base.push_back(cat);
      if (comma == std::string_view::npos) break;
      b.remove_prefix(comma + 1);
    }
  }
  // "sums": "key:sum,..." for the catalogues of "base"; the entries are
  // only taken when every one of them reads.
  if (auto sums = str("sums"); sums && !s.Base.empty()) {
    std::vector<std::pair<char, __int128>> read;
    std::string_view b = *sums;
    while (!b.empty()) {
      auto comma = b.find(',');
      std::string_view e = b.substr(0, comma);
      __int128 v = 0;
      if (e.size() < 3 || e[1] != ':' || !ParseI128(e.substr(2), v)) {
        read.clear();
        break;
      }
      read.emplace_back(e[0], v);
      if (comma == std::string_view::npos) break;
      b.remove_prefix(comma + 1);
    }
    // After a bad entry `read` is empty and cannot match, as Base is known to hold something. The
    // keys are all compared before the first sum is stored, so Base gets either all sums or none.
    if (read.size() == s.Base.size()) {
      bool same = true;
      for (size_t i = 0; i < read.size() && same; ++i) same = read[i].first == s.Base[i].Key;
      for (size_t i = 0; i < read.size() && same; ++i) s.Base[i].Sum = read[i].second;
    }
  }
  return s;
}

base::Status WriteSummary(const std::string& path, const Summary& s) {
  json::object o;
  o["fingerprint"] = s.Fingerprint;
  o["generated_at"] = base::FormatRFC3339(s.GeneratedAt);
  o["server_version"] = s.ServerVersion;
  o["duration_ms"] = s.DurationMS;
  o["object_count"] = s.ObjectCount;
  o["xmax"] = std::to_string(s.At.XMax);  // a string: JSON readers may hold numbers as doubles
  o["quiet"] = s.At.Quiet;
  if (!s.Shape.empty()) o["shape"] = s.Shape;
  if (!s.Base.empty()) {
    std::string base;
    for (const auto& c : s.Base) {
      if (!base.empty()) base += ',';
      // Must keep the form and order that ReadSummary takes apart; ChangedOwners later compares
      // these entries by position.
      base += std::string(1, c.Key) + ":" + std::to_string(c.Rows) + ":" + FormatI128(c.Ids);
    }
    o["base"] = base;
    std::string sums;
    for (const auto& c : s.Base) {
      // One missing sum drops the whole list, because ReadSummary accepts "sums" only with as many
      // entries as "base".
      if (!c.Sum) {
        sums.clear();
        break;
      }
      if (!sums.empty()) sums += ',';
      sums += std::string(1, c.Key) + ":" + FormatI128(*c.Sum);
    }
    if (!sums.empty()) o["sums"] = sums;
  }
  return base::WriteFileAtomic(path, base::FormatJSON(o), 0600);
}

}  // namespace quelt::schemasnap
