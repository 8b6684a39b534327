/*
 * Converts the store's records to and from JSON objects. Each writer adds its keys by hand in the
 * record's order and decides which empty values to leave out. Each reader starts from a default
 * record, passes its fields through one Fields object and ends with Done, which gives either the
 * filled record or the first error met. Keys a reader does not ask for are ignored, and no key is
 * required.
 */
#include "config/records.h"

#include <fmt/format.h>

namespace quelt::config {
namespace json = boost::json;

namespace {

// Reads the fields of one JSON object, remembering the first field whose
// value has the wrong type. A JSON null leaves a field as it was.
class Fields {
 public:
  // Keeps pointers into v and to what, so both must outlive this object. A null v sets neither o_
  // nor bad_, and the record comes back with its defaults.
  Fields(const json::value& v, const char* what) : what_(what) {
    if (v.is_object()) o_ = &v.get_object();
    else if (!v.is_null()) bad_ = fmt::format("{}: expected a JSON object", what);
  }

  void Text(const char* key, std::string& out) {
    if (auto* v = Find(key)) {
      if (v->is_string()) out = std::string(v->get_string());
      else Wrong(key, "text");
    }
  }
  void Int(const char* key, int64_t& out) {
    if (auto* v = Find(key)) {
      // 3.0 equals its integer part and is stored as 3, while 3.5 is refused. An unsigned value
      // above INT64_MAX matches none of the branches and is refused too, where a plain cast would
      // turn it negative.
      if (v->is_int64()) out = v->get_int64();
      else if (v->is_uint64() && v->get_uint64() <= INT64_MAX) out = static_cast<int64_t>(v->get_uint64());
      else if (v->is_double() && v->get_double() == static_cast<double>(static_cast<int64_t>(v->get_double())))
        out = static_cast<int64_t>(v->get_double());
      else Wrong(key, "integer");
    }
  }
  void Bool(const char* key, bool& out) {
    if (auto* v = Find(key)) {
      if (v->is_bool()) out = v->get_bool();
      else Wrong(key, "boolean");
    }
  }
  void Time(const char* key, base::Time& out) {
    if (auto* v = Find(key)) {
      if (!v->is_string()) return Wrong(key, "time text");
      auto t = base::ParseRFC3339(v->get_string());
      if (!t) {
        // Keeps an earlier error, as Wrong does, and leaves out untouched when the text does not
        // parse.
        if (bad_.empty()) bad_ = fmt::format("{}: {}: {}", what_, key, t.error().Message());
        return;
      }
      out = *t;
    }
  }

  // Must come after the last field is read: the field methods return nothing, so a wrong type
  // shows only here, and the partly filled value is then dropped.
  template <class T>
  base::Result<T> Done(T value) {
    if (!bad_.empty()) return base::Fail(bad_);
    return value;
  }

 private:
  // Gives nullptr alike for a missing key, a null value and a v that was not an object, so the
  // field methods have one case in which they do nothing.
  const json::value* Find(const char* key) {
    if (!o_) return nullptr;
    auto* v = o_->if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }
  void Wrong(const char* key, const char* type) {
    if (bad_.empty()) bad_ = fmt::format("{}: {} must be {}", what_, key, type);
  }

  const char* what_;
  const json::object* o_ = nullptr;
  std::string bad_;
};

}  // namespace

json::object ConnMetaToJSON(const ConnMeta& m) {
  json::object o;
  if (!m.Name.empty()) o["name"] = m.Name;
  if (!m.Description.empty()) o["description"] = m.Description;
  return o;
}

base::Result<ConnMeta> ConnMetaFromJSON(const json::value& v) {
  ConnMeta m;
  Fields f(v, "connection meta");
  f.Text("name", m.Name);
  f.Text("description", m.Description);
  return f.Done(m);
}

// lastConnected is written even when it is the zero time, while a zero lastFailed is left out.
// Counts of 0 are left out as well and come back as 0 from the struct's defaults.
json::object ConnStatsToJSON(const ConnStats& s) {
  json::object o;
  o["lastConnected"] = base::FormatRFC3339(s.LastConnected);
  if (!s.ServerVersion.empty()) o["serverVersion"] = s.ServerVersion;
  if (s.ConnectCount) o["connectCount"] = s.ConnectCount;
  if (!s.LastFailed.IsZero()) o["lastFailed"] = base::FormatRFC3339(s.LastFailed);
  if (!s.LastError.empty()) o["lastError"] = s.LastError;
  if (s.FailCount) o["failCount"] = s.FailCount;
  return o;
}

base::Result<ConnStats> ConnStatsFromJSON(const json::value& v) {
  ConnStats s;
  Fields f(v, "connection stats");
  f.Time("lastConnected", s.LastConnected);
  f.Text("serverVersion", s.ServerVersion);
  f.Int("connectCount", s.ConnectCount);
  f.Time("lastFailed", s.LastFailed);
  f.Text("lastError", s.LastError);
  f.Int("failCount", s.FailCount);
  return f.Done(s);
}

// durationMs and rows are written even at 0, unlike the counts in ConnStatsToJSON.
json::object HistoryEntryToJSON(const HistoryEntry& h) {
  json::object o;
  o["connectionId"] = h.ConnectionID;
  o["sql"] = h.SQL;
  o["at"] = h.At;
  o["durationMs"] = h.DurationMS;
  o["rows"] = h.Rows;
  if (!h.Error.empty()) o["error"] = h.Error;
  if (!h.Source.empty()) o["source"] = h.Source;
  return o;
}

base::Result<HistoryEntry> HistoryEntryFromJSON(const json::value& v) {
  HistoryEntry h;
  Fields f(v, "history entry");
  f.Text("connectionId", h.ConnectionID);
  f.Text("sql", h.SQL);
  // Read as plain text, not through Time, so a value that is not a valid time is accepted and kept
  // as it stands.
  f.Text("at", h.At);
  f.Int("durationMs", h.DurationMS);
  f.Int("rows", h.Rows);
  f.Text("error", h.Error);
  f.Text("source", h.Source);
  return f.Done(h);
}

json::object RecentDirToJSON(const RecentDir& d) {
  json::object o;
  o["path"] = d.Path;
  o["lastOpenedAt"] = base::FormatRFC3339(d.LastOpenedAt);
  return o;
}

base::Result<RecentDir> RecentDirFromJSON(const json::value& v) {
  RecentDir d;
  Fields f(v, "recent directory");
  f.Text("path", d.Path);
  f.Time("lastOpenedAt", d.LastOpenedAt);
  return f.Done(d);
}

// One bad field fails the whole record: an aiModel of 5 gives "settings: aiModel must be text"
// even when the other two were read.
base::Result<Settings> SettingsFromJSON(const json::value& v) {
  Settings s;
  Fields f(v, "settings");
  f.Bool("mcpHttpEnabled", s.MCPHTTPEnabled);
  f.Text("anthropicApiKey", s.AnthropicAPIKey);
  f.Text("aiModel", s.AIModel);
  return f.Done(s);
}

// readOnly is written when false too, where ConnectionToJSON would leave such a flag out.
json::object MCPSessionToJSON(const MCPSession& s) {
  json::object o;
  o["pid"] = s.PID;
  o["readOnly"] = s.ReadOnly;
  o["startedAt"] = s.StartedAt;
  return o;
}

base::Result<MCPSession> MCPSessionFromJSON(const json::value& v) {
  MCPSession s;
  Fields f(v, "mcp session");
  f.Int("pid", s.PID);
  f.Bool("readOnly", s.ReadOnly);
  f.Text("startedAt", s.StartedAt);
  return f.Done(s);
}

}  // namespace quelt::config
