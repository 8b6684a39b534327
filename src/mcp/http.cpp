// The HTTP transport: one JSON-RPC request per POST body, answered in the
// response. What is remembered between requests is the client's session:
// initialize opens it, the Mcp-Session-Id header names it, and its calls in
// progress are the only ones its notifications/cancelled can reach. The
// workbench's Host/Origin guard and its on/off switch stand in front of
// this handler.
#include <tuple>

#include "base/files.h"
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

HTTPReply RPC(const std::optional<std::string>& rawId, const Outcome& o, int status = 200) {
  HTTPReply r;
  r.status = status;
  r.contentType = "application/json";
  r.body = EncodeReply(rawId, o) + "\n";
  return r;
}

// The transport's answers for a request outside a session: 400 without the
// header, 404 for a session that is unknown or ended (the client then
// starts a new one with initialize).
HTTPReply NoSession(const std::optional<std::string>& rawId, bool missing) {
  Outcome o;
  o.error = missing ? RPCError{-32000, "no Mcp-Session-Id header: start a session with initialize"}
                    : RPCError{-32001, "session not found: start a new one with initialize"};
  return RPC(rawId, o, missing ? 400 : 404);
}

}  // namespace

std::pair<std::string, std::shared_ptr<InFlight>> HTTPSessions::Open() {
  std::string id = base::RandomHex(16);
  auto calls = std::make_shared<InFlight>();
  std::shared_ptr<InFlight> forgotten;  // ended after the lock
  {
    std::lock_guard lk(mu_);
    if (sessions_.size() >= max_) {
      // The least recently used session that runs nothing; a session with
      // a request in progress goes only when every one has one.
      auto oldest = sessions_.end(), oldestBusy = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        auto& pick = it->second.calls->Running() ? oldestBusy : oldest;
        if (pick == sessions_.end() || it->second.used < pick->second.used) pick = it;
      }
      if (oldest == sessions_.end()) oldest = oldestBusy;
      forgotten = std::move(oldest->second.calls);
      sessions_.erase(oldest);
    }
    sessions_[id] = Entry{calls, ++clock_};
  }
  if (forgotten) forgotten->EndAll();
  return {std::move(id), std::move(calls)};
}

std::shared_ptr<InFlight> HTTPSessions::Find(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second.used = ++clock_;
  return it->second.calls;
}

bool HTTPSessions::End(std::string_view id) {
  std::shared_ptr<InFlight> calls;  // ended after the lock
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    calls = std::move(it->second.calls);
    sessions_.erase(it);
  }
  calls->EndAll();
  return true;
}

void HTTPSessions::EndAll() {
  std::map<std::string, Entry, std::less<>> old;
  {
    std::lock_guard lk(mu_);
    old.swap(sessions_);
  }
  for (auto& [id, e] : old) e.calls->EndAll();
}

HTTPSessions::~HTTPSessions() { EndAll(); }

HTTPReply Server::HandleHTTP(const base::Context& ctx, std::string_view method,
                             const std::optional<std::string>& sessionId, const BodyFn& readBody) const {
  if (method == "DELETE") {
    if (!sessionId) return NoSession(std::nullopt, true);
    if (!sessions_.End(*sessionId)) return NoSession(std::nullopt, false);
    HTTPReply r;
    r.status = 204;
    return r;
  }
  if (method != "POST") {
    HTTPReply r = Plain(405, "method not allowed");
    r.headers.emplace_back("Allow", "POST, DELETE");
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
  std::shared_ptr<InFlight> calls;
  std::string opened;
  if (req->method == "initialize") {
    std::tie(opened, calls) = sessions_.Open();
  } else {
    if (!sessionId) return NoSession(req->id, true);
    calls = sessions_.Find(*sessionId);
    if (!calls) return NoSession(req->id, false);
  }
  if (req->method == kCancelledNotification) calls->CancelFromParams(req->params);
  auto call = calls->Start(ctx, req->id);
  Outcome o = Dispatch(call.ctx, *req);
  const InFlight::Cut cut = calls->End(call.token);
  // One whose session ended meanwhile (a DELETE, or forgotten for a newer
  // one) was cancelled with it: its client hears that the session is gone.
  if (cut.bySession) return NoSession(req->id, false);
  // A request cancelled by the client gets no answer: its POST ends empty.
  const bool cancelled = cut.byClient;
  // Unlike the stdio transport, a request without an id never gets a JSON
  // answer, not even for an error: an HTTP client has the status code.
  HTTPReply r;
  if (o.replyDue && req->id && !cancelled) r = RPC(req->id, o);
  else r.status = 202;
  if (!opened.empty()) r.headers.emplace_back(kSessionHeader, opened);
  return r;
}

}  // namespace quelt::mcp
