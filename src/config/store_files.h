// Reading and writing the store's plain JSON files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"

namespace quelt::config::storefiles {

// What tells a file's versions apart: every write of the store replaces a
// file through a rename, so a new version has a new inode, and an edit in
// place changes the size or the modification time.
struct FileStamp {
  bool exists = false;
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);

// File times move in coarse steps and inode numbers are reused, so a file
// replaced twice within a moment can keep its stamp: a stamp tells versions
// apart only once the file has been still for a while (or is missing).
bool Settled(const FileStamp& f);

// The file's JSON value; nullopt for a missing or empty file. Another read
// failure, or text that is not JSON, is an error. No comments accepted.
base::Result<std::optional<boost::json::value>> ReadJSON(const std::string& path);

// Indented by two spaces, no final newline, replaced whole through a unique
// temporary file and a rename (mode 0600). The top-level maps' keys are
// written sorted; records keep their field order.
base::Status WriteJSON(const std::string& path, const boost::json::value& v);

// A JSON object of records keyed by text, read with fromJSON per value.
template <class T, class F>
base::Result<std::map<std::string, T>> ReadMap(const std::string& path, F fromJSON) {
  std::map<std::string, T> out;
  auto v = ReadJSON(path);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return out;
  if (!(*v)->is_object()) return base::Failf("{}: expected a JSON object", path);
  for (const auto& kv : (*v)->get_object()) {
    auto rec = fromJSON(kv.value());
    if (!rec) return base::Wrap(path, rec.error());
    out.emplace(std::string(kv.key()), std::move(*rec));
  }
  return out;
}

template <class T, class F>
boost::json::object MapToJSON(const std::map<std::string, T>& m, F toJSON) {
  boost::json::object o;
  for (const auto& [k, rec] : m) o[k] = toJSON(rec);  // std::map: byte order
  return o;
}

// A JSON list of records.
template <class T, class F>
base::Result<std::vector<T>> ReadList(const std::string& path, F fromJSON) {
  std::vector<T> out;
  auto v = ReadJSON(path);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return out;
  if (!(*v)->is_array()) return base::Failf("{}: expected a JSON list", path);
  for (const auto& item : (*v)->get_array()) {
    auto rec = fromJSON(item);
    if (!rec) return base::Wrap(path, rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

template <class T, class F>
boost::json::array ListToJSON(const std::vector<T>& list, F toJSON) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& rec : list) a.push_back(toJSON(rec));
  return a;
}

}  // namespace quelt::config::storefiles
