// What a snapshot records about itself: every object with its file, oid
// and dependencies, and the build's facts, kept as _meta.json beside the
// current tree.
#pragma once

#include <cstdint>
#include <map>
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
// Writes the metadata as compact JSON (no trailing newline), mode 0600,
// through a temporary file beside it and a rename.
base::Status WriteMeta(const std::string& path, const Meta& m);

}  // namespace quelt::schemasnap
