#include "schemasnap/meta.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/jsonfmt.h"
#include "schemasnap/kinds.h"

namespace quelt::schemasnap {
namespace json = boost::json;

namespace {

base::Result<std::string> Text(const json::object& o, const char* key, bool required) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) {
    if (required) return base::Failf("missing \"{}\"", key);
    return std::string();
  }
  if (!it->value().is_string()) return base::Failf("\"{}\": not a string", key);
  return std::string(it->value().get_string());
}

base::Result<int64_t> Int(const json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return 0;
  const json::value& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.get_uint64());
  if (v.is_double() && v.get_double() == static_cast<double>(static_cast<int64_t>(v.get_double())))
    return static_cast<int64_t>(v.get_double());
  return base::Failf("\"{}\": not an integer", key);
}

}  // namespace

json::object ObjectToJSON(const Object& o) {
  json::object j;
  j["type"] = o.Type;
  if (!o.Schema.empty()) j["schema"] = o.Schema;
  j["name"] = o.Name;
  if (!o.Table.empty()) j["table"] = o.Table;
  j["path"] = o.Path;
  if (o.OID != 0) j["oid"] = o.OID;
  if (!o.Deps.empty()) {
    json::array a;
    for (const auto& d : o.Deps) a.emplace_back(d);
    j["deps"] = std::move(a);
  }
  return j;
}

base::Result<Object> ObjectFromJSON(const json::value& v) {
  if (!v.is_object()) return base::Fail("object: not a JSON object");
  const json::object& o = v.get_object();
  Object out;
  auto type = Text(o, "type", false);
  auto schema = Text(o, "schema", false);
  auto name = Text(o, "name", false);
  auto table = Text(o, "table", false);
  auto path = Text(o, "path", false);
  for (auto* r : {&type, &schema, &name, &table, &path})
    if (!*r) return std::unexpected(r->error());
  out.Type = *type;
  out.Schema = *schema;
  out.Name = *name;
  out.Table = *table;
  out.Path = *path;
  auto oid = Int(o, "oid");
  if (!oid) return std::unexpected(oid.error());
  if (*oid < 0 || *oid > static_cast<int64_t>(UINT32_MAX)) return base::Fail("\"oid\": out of range");
  out.OID = static_cast<uint32_t>(*oid);
  if (auto it = o.find("deps"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return base::Fail("\"deps\": not an array");
    for (const auto& d : it->value().get_array()) {
      if (!d.is_string()) return base::Fail("\"deps\": not a list of strings");
      out.Deps.emplace_back(d.get_string());
    }
  }
  return out;
}

json::object MetaToJSON(const Meta& m) {
  json::object j;
  j["generated_at"] = base::FormatRFC3339(m.GeneratedAt);
  j["server_version"] = m.ServerVersion;
  j["fingerprint"] = m.Fingerprint;
  j["duration_ms"] = m.DurationMS;
  j["object_count"] = m.ObjectCount;
  json::object counts;
  for (const auto& [type, n] : m.CountsByType) counts[type] = n;  // std::map: sorted keys
  j["counts_by_type"] = std::move(counts);
  json::array objs;
  objs.reserve(m.Objects.size());
  for (const auto& o : m.Objects) objs.emplace_back(ObjectToJSON(o));
  j["objects"] = std::move(objs);
  return j;
}

base::Result<Meta> MetaFromJSON(const json::value& v) {
  if (!v.is_object()) return base::Fail("not a JSON object");
  const json::object& o = v.get_object();
  Meta m;
  auto at = Text(o, "generated_at", false);
  if (!at) return std::unexpected(at.error());
  if (!at->empty()) {
    auto t = base::ParseRFC3339(*at);
    if (!t) return base::Wrap("\"generated_at\"", t.error());
    m.GeneratedAt = *t;
  }
  auto version = Text(o, "server_version", false);
  auto fp = Text(o, "fingerprint", false);
  if (!version) return std::unexpected(version.error());
  if (!fp) return std::unexpected(fp.error());
  m.ServerVersion = *version;
  m.Fingerprint = *fp;
  auto dur = Int(o, "duration_ms");
  auto count = Int(o, "object_count");
  if (!dur) return std::unexpected(dur.error());
  if (!count) return std::unexpected(count.error());
  m.DurationMS = *dur;
  m.ObjectCount = static_cast<int>(*count);
  if (auto it = o.find("counts_by_type"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return base::Fail("\"counts_by_type\": not an object");
    for (const auto& kv : it->value().get_object()) {
      json::object one{{"n", kv.value()}};
      auto n = Int(one, "n");
      if (!n) return base::Fail("\"counts_by_type\": not a map of integers");
      m.CountsByType[std::string(kv.key())] = static_cast<int>(*n);
    }
  }
  if (auto it = o.find("objects"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return base::Fail("\"objects\": not an array");
    m.Objects.reserve(it->value().get_array().size());
    for (const auto& ov : it->value().get_array()) {
      auto obj = ObjectFromJSON(ov);
      if (!obj) return std::unexpected(obj.error());
      m.Objects.push_back(std::move(*obj));
    }
  }
  return m;
}

base::Result<std::string> ReadSnapshotFile(const std::string& path) {
  int err = 0;
  auto text = base::ReadFile(path, &err);
  if (!text && err == ENOENT) return std::unexpected(base::Error::WithKind(kErrNotExist, text.error().Message()));
  return text;
}

base::Result<Meta> ReadMeta(const std::string& path) {
  auto text = ReadSnapshotFile(path);
  if (!text) return std::unexpected(text.error());
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec) return base::Failf("read {}: {}", path, ec.message());
  auto m = MetaFromJSON(v);
  if (!m) return base::Wrap("read " + path, m.error());
  return m;
}

namespace {

// The metadata of a large snapshot is formatted on up to this many threads,
// each taking at least that many objects.
constexpr size_t kFormatThreads = 4;
constexpr size_t kObjectsPerFormatThread = 8192;

// The text FormatJSON gives for the JSON form of an object (ObjectToJSON),
// appended straight from the fields: keys in that form's order, strings
// escaped by the same writer, numbers in decimal.
void AppendObject(std::string& out, const Object& o) {
  out += "{\"type\":";
  base::AppendJSONString(out, o.Type);
  if (!o.Schema.empty()) {
    out += ",\"schema\":";
    base::AppendJSONString(out, o.Schema);
  }
  out += ",\"name\":";
  base::AppendJSONString(out, o.Name);
  if (!o.Table.empty()) {
    out += ",\"table\":";
    base::AppendJSONString(out, o.Table);
  }
  out += ",\"path\":";
  base::AppendJSONString(out, o.Path);
  if (o.OID != 0) {
    out += ",\"oid\":";
    out += std::to_string(o.OID);
  }
  if (!o.Deps.empty()) {
    out += ",\"deps\":[";
    for (size_t i = 0; i < o.Deps.size(); ++i) {
      if (i) out += ',';
      base::AppendJSONString(out, o.Deps[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

std::string FormatMeta(const Meta& m) {
  // The build's facts go through the JSON tree (a few fields); the objects,
  // which are nearly all of the text, are appended directly: the tree of
  // every object would cost several times the text, and formatting one
  // tree per object many times the appends.
  Meta head;
  head.GeneratedAt = m.GeneratedAt;
  head.ServerVersion = m.ServerVersion;
  head.Fingerprint = m.Fingerprint;
  head.DurationMS = m.DurationMS;
  head.ObjectCount = m.ObjectCount;
  head.CountsByType = m.CountsByType;
  std::string text = base::FormatJSON(MetaToJSON(head));
  // "objects" is the last key, so the text ends in its empty array.
  if (!text.ends_with("[]}")) return base::FormatJSON(MetaToJSON(m));
  // The objects in a few runs formatted at once, each into its own text,
  // then joined in order: the same text as one pass gives.
  const size_t n = m.Objects.size();
  const size_t parts = n >= kObjectsPerFormatThread * 2 ? std::min<size_t>(kFormatThreads, n / kObjectsPerFormatThread) : 1;
  std::vector<std::string> runs(parts);
  auto format = [&](size_t part) {
    const size_t from = n * part / parts, to = n * (part + 1) / parts;
    std::string& out = runs[part];
    size_t size = 0;
    for (size_t i = from; i < to; ++i) {
      const Object& o = m.Objects[i];
      size += 48 + o.Type.size() + o.Schema.size() + o.Name.size() + o.Table.size() + o.Path.size();
      for (const auto& d : o.Deps) size += d.size() + 3;
    }
    out.reserve(size);
    for (size_t i = from; i < to; ++i) {
      if (i) out += ',';
      AppendObject(out, m.Objects[i]);
    }
  };
  {
    std::vector<std::jthread> helpers;
    size_t part = 1;
    try {
      for (; part < parts; ++part) helpers.emplace_back(format, part);
    } catch (const std::system_error&) {
      // No thread to be had: the rest here.
      for (; part < parts; ++part) format(part);
    }
    format(0);
  }
  size_t size = text.size();
  for (const auto& r : runs) size += r.size();
  text.reserve(size);
  text.resize(text.size() - 2);  // "]}"
  for (const auto& r : runs) text += r;
  text += "]}";
  return text;
}

base::Status WriteMeta(const std::string& path, const Meta& m) {
  // A unique temporary name (not a fixed one) so that two processes sharing
  // the global directory can never interleave their writes into one file.
  return base::WriteFileAtomic(path, FormatMeta(m), 0600);
}

namespace {

// The next occurrence of needle at or after from (npos: none). memmem
// skips ahead far faster than a search that stops at each first byte, and
// the needles here begin with a comma, which JSON text is full of.
size_t FindFrom(std::string_view text, const std::string& needle, size_t from) {
  if (from > text.size()) return std::string::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string::npos;
}

// A string as the metadata writer spells it, quotes included.
std::string Spelt(const std::string& s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

}  // namespace

MetaText::Mapping::~Mapping() {
  if (addr) ::munmap(addr, size);
}

base::Result<MetaText> MetaText::Read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    auto err = base::FailErrno("open " + path, e);
    if (e == ENOENT) return std::unexpected(base::Error::WithKind(kErrNotExist, err.error().Message()));
    return std::unexpected(err.error());
  }
  auto m = std::make_shared<Mapping>();
  struct stat sb;
  if (::fstat(fd, &sb) != 0) {
    int e = errno;
    ::close(fd);
    return base::FailErrno("stat " + path, e);
  }
  if (sb.st_size > 0) {
    void* addr = ::mmap(nullptr, static_cast<size_t>(sb.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return base::FailErrno("map " + path, e);
    }
    m->addr = addr;
    m->size = static_cast<size_t>(sb.st_size);
  }
  ::close(fd);
  return MetaText(std::move(m));
}

// An unescaped quote only ever stands outside a string, so "{" followed by
// a quote opens an object and a key's spelling cannot occur inside a
// value; the objects hold no nested objects.
std::optional<Object> MetaText::Around(size_t pos) const {
  const size_t open = text_.rfind("{\"", pos);
  if (open == std::string::npos) return std::nullopt;
  bool inString = false;
  size_t end = std::string::npos;
  for (size_t i = open; i < text_.size(); ++i) {
    char c = text_[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '}') {
      end = i;
      break;
    }
  }
  if (end == std::string::npos || end < pos) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(text_.substr(open, end + 1 - open), ec);
  if (ec) return std::nullopt;
  auto o = ObjectFromJSON(v);
  if (!o) return std::nullopt;
  return *o;
}

std::optional<Object> MetaText::At(const std::string& path) const {
  const std::string needle = ",\"path\":" + Spelt(path);
  for (size_t pos = FindFrom(text_, needle, 0); pos != std::string::npos; pos = FindFrom(text_, needle, pos + 1)) {
    // The value must end there: a longer path only begins the same way.
    char next = pos + needle.size() < text_.size() ? text_[pos + needle.size()] : '\0';
    if (next != ',' && next != '}') continue;
    auto o = Around(pos);
    if (o && o->Path == path) return o;
  }
  return std::nullopt;
}

std::vector<std::string> MetaText::Named(const std::string& schema, const std::string& name) const {
  std::vector<std::string> out;
  const std::string needle = ",\"schema\":" + Spelt(schema) + ",\"name\":" + Spelt(name) + ",";
  for (size_t pos = FindFrom(text_, needle, 0); pos != std::string::npos; pos = FindFrom(text_, needle, pos + 1)) {
    auto o = Around(pos);
    if (o && o->Type != kSchemaType && o->Schema == schema && o->Name == name) out.push_back(o->Path);
  }
  return out;
}

}  // namespace quelt::schemasnap
