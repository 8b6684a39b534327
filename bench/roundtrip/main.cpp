// roundtrip_tool: exports database SRC natively into FILE, prints what the
// export left out (one "kind<TAB>name" line each) to standard output, and,
// when DST is given, imports FILE into DST. The cluster is the one the
// environment names (QUELT_TEST_PGHOST, _PGPORT, _PGUSER). Exit status 0
// when all went well, 1 when the export failed, 2 when the import failed
// (its error on standard error).
//
// Usage: roundtrip_tool SRC FILE [DST]
#include <cstdio>
#include <string>

#include "../common/pg.h"
#include "base/context.h"
#include "db/session/engine.h"
#include "db/dump/export.h"
#include "db/dump/import.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: roundtrip_tool SRC FILE [DST]\n");
    return 64;
  }
  auto src = quelt::bench::TestConnection();
  src.ID = "roundtrip-src";
  src.Database = argv[1];
  quelt::db::Engine engine;
  auto left = quelt::db::NativeExport(engine, quelt::base::Context(), argv[2], "plain", false, false, src);
  if (!left) {
    std::fprintf(stderr, "export: %s\n", left.error().Message().c_str());
    return 1;
  }
  for (const auto& o : *left) std::printf("%s\t%s\n", o.kind.c_str(), o.name.c_str());
  if (argc < 4) return 0;
  auto dst = src;
  dst.ID = "roundtrip-dst";
  dst.Database = argv[3];
  auto st = quelt::db::NativeImport(engine, quelt::base::Context(), argv[2], dst);
  if (!st) {
    std::fprintf(stderr, "import: %s\n", st.error().Message().c_str());
    return 2;
  }
  return 0;
}
