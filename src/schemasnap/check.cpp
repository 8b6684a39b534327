#include "schemasnap/check.h"

#include <charconv>

#include "base/files.h"
#include "base/jsonfmt.h"
#include "db/pg/io.h"
#include "schemasnap/queries.h"

namespace quelt::schemasnap {
namespace json = boost::json;

namespace {

bool ParseU64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

base::Result<Horizon> HorizonOf(const PGresult* r, int xmaxCol, int quietCol) {
  if (PQgetisnull(r, 0, xmaxCol) || PQgetisnull(r, 0, quietCol)) return base::Fail("horizon: no value");
  Horizon h;
  if (!ParseU64(PQgetvalue(r, 0, xmaxCol), h.XMax)) return base::Fail("horizon: bad xmax");
  h.Quiet = std::string_view(PQgetvalue(r, 0, quietCol)) == "t";
  return h;
}

}  // namespace

Summary SummaryOf(const Meta& m) {
  Summary s;
  s.Fingerprint = m.Fingerprint;
  s.GeneratedAt = m.GeneratedAt;
  s.DurationMS = m.DurationMS;
  s.ObjectCount = m.ObjectCount;
  s.ServerVersion = m.ServerVersion;
  return s;
}

base::Result<Horizon> LoadHorizon(const base::Context& ctx, PGconn* c) {
  auto r = db::Exec(ctx, c, kHorizonQuery);
  if (!r) return std::unexpected(r.error());
  if (PQntuples(r->get()) != 1 || PQnfields(r->get()) != 2) return base::Fail("horizon query: no row");
  return HorizonOf(r->get(), 0, 1);
}

base::Result<Fingerprint> LoadFingerprintAt(const base::Context& ctx, PGconn* c) {
  auto r = db::Exec(ctx, c, FingerprintQuery());
  if (!r) return std::unexpected(r.error());
  const PGresult* res = r->get();
  if (PQntuples(res) != 1 || PQnfields(res) != 4 || PQgetisnull(res, 0, 0) || PQgetisnull(res, 0, 3))
    return base::Fail("fingerprint query: no digest");
  Fingerprint f;
  f.Digest = "3:" + std::string(PQgetvalue(res, 0, 0));
  f.Shape = PQgetvalue(res, 0, 3);
  auto h = HorizonOf(res, 1, 2);
  if (!h) return std::unexpected(h.error());
  f.At = *h;
  return f;
}

base::Result<Quick> LoadQuick(const base::Context& ctx, PGconn* c, const Horizon& since) {
  std::string xmax = std::to_string(since.XMax);
  db::Params params{xmax};
  auto r = db::Exec(ctx, c, QuickCheckQuery(), params);
  if (!r) return std::unexpected(r.error());
  const PGresult* res = r->get();
  if (PQntuples(res) != 1 || PQnfields(res) != 4 || PQgetisnull(res, 0, 0) || PQgetisnull(res, 0, 1))
    return base::Fail("quick check query: no answer");
  Quick q;
  q.Shape = PQgetvalue(res, 0, 0);
  uint64_t written = 0;
  if (!ParseU64(PQgetvalue(res, 0, 1), written)) return base::Fail("quick check query: bad count");
  q.Written = static_cast<int64_t>(written);
  auto h = HorizonOf(res, 2, 3);
  if (!h) return std::unexpected(h.error());
  q.At = *h;
  return q;
}

base::Result<Summary> ReadSummary(const std::string& path) {
  auto text = ReadSnapshotFile(path);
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
    if (it == o.end() || !it->value().is_int64()) return std::nullopt;
    return it->value().get_int64();
  };
  auto fp = str("fingerprint"), at = str("generated_at"), version = str("server_version"), xmax = str("xmax");
  auto dur = num("duration_ms"), count = num("object_count");
  auto quiet = o.find("quiet");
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
  return base::WriteFileAtomic(path, base::FormatJSON(o), 0600);
}

}  // namespace quelt::schemasnap
