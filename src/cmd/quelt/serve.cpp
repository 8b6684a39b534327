// The query engine, terminal manager and HTTP server are not part of this
// build yet; start-up stops here with a clear message rather than
// pretending to serve.
#include "cmd/quelt/fatal.h"
#include "cmd/quelt/startup.h"

namespace quelt::cli {

int RunServer(Startup&) { Fatal("server: not available in this build"); }

}  // namespace quelt::cli
