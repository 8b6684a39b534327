// Adapts the MCP server's HTTP transport to the server's request and
// response types. The gate in front of it (the on/off switch) and the
// Host/Origin guard in front of that are the server's.
#include "server/mcp_route.h"

#include "mcp/server.h"

namespace quelt::server {

Handler newMCPHandler(std::shared_ptr<config::Store> store, std::shared_ptr<db::Engine> engine,
                      std::string version) {
  if (!store || !engine) return {};
  auto srv = std::make_shared<mcp::Server>(std::move(store), std::move(engine),
                                           /*readOnly=*/false, std::move(version));
  return [srv](ResponseWriter& w, Request& r) {
    mcp::HTTPReply reply = srv->HandleHTTP(r.ctx, r.method, [&r](size_t max, std::string& out) {
      bool more = false;
      return r.ReadBody(max, out, &more);
    });
    for (const auto& [name, value] : reply.headers) w.Header().Set(name, value);
    if (!reply.contentType.empty()) {
      w.Header().Set("Content-Type", reply.contentType);
      w.Header().Set("X-Content-Type-Options", "nosniff");
    }
    w.WriteHeader(reply.status);
    if (!reply.body.empty()) (void)w.Write(reply.body);
  };
}

}  // namespace quelt::server
