// What a snapshot records about itself: every object with its file, oid
// and dependencies, and the build's facts, kept as _meta.json beside the
// current tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace quelt::schemasnap {

// One object of a snapshot; also its JSON form inside _meta.json.
struct Object {
  std::string Type;    // "type": the catalogue type, or "schema" for schema files
  std::string Schema;  // "schema", omitted when empty (extensions)
  std::string Name;    // "name": routines carry their argument types
  std::string Table;   // "table", omitted when empty
  std::string Path;    // "path": relative to the current tree, "/"-separated
  uint32_t OID = 0;    // "oid", omitted when 0
  std::vector<std::string> Deps;  // "deps", omitted when empty: sorted paths
  bool operator==(const Object&) const = default;
};

// The content of _meta.json.
struct Meta {
  base::Time GeneratedAt;     // "generated_at"
  std::string ServerVersion;  // "server_version"
  std::string Fingerprint;    // "fingerprint": "2:" and 32 hex digits
  int64_t DurationMS = 0;     // "duration_ms"
  int ObjectCount = 0;        // "object_count"
  std::map<std::string, int> CountsByType;  // "counts_by_type"
  std::vector<Object> Objects;              // "objects"
};

boost::json::object ObjectToJSON(const Object& o);
base::Result<Object> ObjectFromJSON(const boost::json::value& v);
boost::json::object MetaToJSON(const Meta& m);
base::Result<Meta> MetaFromJSON(const boost::json::value& v);

// The sentinel carried by the error of a file that does not exist.
inline const base::Sentinel kErrNotExist{"file does not exist"};

// The whole text of one of the snapshot's own files (_meta.json,
// _check.json); a missing file is an error that carries kErrNotExist.
base::Result<std::string> ReadSnapshotFile(const std::string& path);

// Reads and decodes a metadata file; a missing file is an error that
// carries kErrNotExist.
base::Result<Meta> ReadMeta(const std::string& path);
// A metadata file read as text, for the few objects one refresh needs:
// finding them costs a search through the text rather than decoding every
// object. It relies on the compact form WriteMeta gives (keys in Object's
// order, strings as that writer escapes them); a file in any other form
// simply finds nothing, and the caller then decodes it whole.
class MetaText {
 public:
  // A missing file is an error that carries kErrNotExist.
  static base::Result<MetaText> Read(const std::string& path);
  // The object stored at path, when the text shows it.
  std::optional<Object> At(const std::string& path) const;
  // The paths of the objects with that schema and name, schema files
  // left out, in file order.
  std::vector<std::string> Named(const std::string& schema, const std::string& name) const;

 private:
  // The file mapped read-only (copying it would cost more than the
  // searches).
  struct Mapping {
    void* addr = nullptr;
    size_t size = 0;
    ~Mapping();
  };
  explicit MetaText(std::shared_ptr<Mapping> m)
      : map_(std::move(m)), text_(static_cast<const char*>(map_->addr), map_->size) {}
  // The object whose text contains position pos.
  std::optional<Object> Around(size_t pos) const;
  std::shared_ptr<Mapping> map_;
  std::string_view text_;
};

// The metadata as compact JSON: exactly FormatJSON(MetaToJSON(m)), made
// without the JSON tree.
std::string FormatMeta(const Meta& m);
// Writes the metadata as compact JSON (no trailing newline), mode 0600,
// through a temporary file beside it and a rename.
base::Status WriteMeta(const std::string& path, const Meta& m);

}  // namespace quelt::schemasnap
