// The HTTP transport: one JSON-RPC request per POST body, answered in the
// response. Nothing is remembered between requests; the workbench's
// Host/Origin guard and its on/off switch stand in front of this handler.
#include "mcp/server.h"

namespace quelt::mcp {
namespace {

HTTPReply Plain(int status, std::string_view text) {
  HTTPReply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::string(text) + "\n";
  return r;
}

HTTPReply RPC(const std::optional<std::string>& rawId, const Outcome& o) {
  HTTPReply r;
  r.status = 200;
  r.contentType = "application/json";
  r.body = EncodeReply(rawId, o) + "\n";
  return r;
}

}  // namespace

HTTPReply Server::HandleHTTP(const base::Context& ctx, std::string_view method,
                             const BodyFn& readBody) const {
  if (method != "POST") {
    HTTPReply r = Plain(405, "method not allowed");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  std::string body;
  if (auto st = readBody(kMaxMessage, body); !st) return Plain(400, "read error");

  auto req = ParseRequest(body);
  if (!req) {
    Outcome o;
    o.error = RPCError{kParseError, "parse error"};
    return RPC(std::nullopt, o);
  }
  if (req->method == kCancelledNotification) inFlight_.CancelFromParams(req->params);
  auto call = inFlight_.Start(ctx, req->id);
  Outcome o = Dispatch(call.ctx, *req);
  // A request cancelled by the client gets no answer: its POST ends empty.
  const bool cancelled = inFlight_.Finish(call.token);
  // Unlike the stdio transport, a request without an id never gets a JSON
  // answer, not even for an error: an HTTP client has the status code.
  if (o.replyDue && req->id && !cancelled) return RPC(req->id, o);
  HTTPReply r;
  r.status = 202;
  return r;
}

}  // namespace quelt::mcp
