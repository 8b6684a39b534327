// The Model Context Protocol server: the user's saved PostgreSQL connections
// offered to AI agents as seven tools over JSON-RPC 2.0. Two transports
// share one dispatcher: lines on standard input and output (`quelt mcp`,
// Serve) and one request per HTTP POST (the workbench's /mcp route,
// HandleHTTP).
//
// The server only answers: it sends no requests, notifications or progress
// of its own, and keeps no state per client beyond the calls in progress,
// which a notifications/cancelled naming their id stops (no reply is sent
// for them). Over HTTP those calls belong to the client's session (the
// Mcp-Session-Id header of the Streamable HTTP transport, given by
// initialize), so that a client's cancel only reaches its own requests.
// Dispatch reads only fields fixed at construction, so any number of HTTP
// requests may run it at once; outMu_ serialises the reply lines of the
// stdio transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/connection.h"
#include "config/store.h"
#include "db/session/engine.h"

namespace quelt::mcp {

// The protocol version this server speaks; older dated versions are echoed.
inline constexpr const char* kProtocolVersion = "2025-06-18";
// Largest request line (with its line feed) and largest HTTP body read.
inline constexpr size_t kMaxMessage = 8u << 20;
// The largest tool text a reply carries, as written inside the reply line:
// agents' stdio transports refuse a message over 10 MiB and end the session.
inline constexpr size_t kMaxToolText = 9u << 20;
// How often a running `quelt mcp` touches its session file.
inline constexpr std::chrono::milliseconds kHeartbeatInterval{20000};

// One JSON-RPC request as read. Raw members keep the text of their value as
// it came (white space inside included); absent members are nullopt.
struct Request {
  std::optional<std::string> jsonrpc;  // read, never checked
  std::optional<std::string> id;       // raw; "null" counts as present
  std::string method;
  std::optional<std::string> params;   // raw
};

// Reads one request: a JSON object (or the literal null, which has every
// member absent) whose jsonrpc and method members, when present and not
// null, are strings. Anything else is a parse error (nullopt).
std::optional<Request> ParseRequest(std::string_view text);

struct RPCError {
  int code = 0;
  std::string message;
};
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// What dispatch gives: a result object or an error, and whether any reply
// is due at all (notifications get none).
struct Outcome {
  std::optional<boost::json::value> result;
  std::optional<RPCError> error;
  bool replyDue = false;
};

// The reply object as one compact line (no line feed): keys in byte order,
// the raw id compacted (or null without one), then error or result.
std::string EncodeReply(const std::optional<std::string>& rawId, const Outcome& o);

// The seven tool records of tools/list, in their fixed order. In read-only
// mode run_query's description says so.
boost::json::array ToolDefinitions(bool readOnly);

// A table name as a quoted identifier, schema-qualified at its first dot:
// public.users -> "public"."users"; quotes inside are doubled.
std::string QuoteQualified(std::string_view name);

// Input and output of the stdio transport. A reader gives up to n bytes
// into buf, 0 at the end of the input, blocking only until some bytes are
// there; a writer writes all of data or fails.
using ReadFn = std::function<base::Result<size_t>(char* buf, size_t n)>;
using WriteFn = std::function<base::Status(std::string_view data)>;
ReadFn FdReader(int fd);
WriteFn FdWriter(int fd);

// The standard streams of an agent's `quelt mcp`, which end the work when
// the agent goes away: the end of the input, a failed read or write, and
// the output's reader gone (seen while waiting for input, so a long call
// need not write first) each run gone once; then the reader gives the end
// of the input. The write end of outFd must not raise SIGPIPE.
struct AgentStreams {
  ReadFn in;
  WriteFn out;
};
AgentStreams WatchedStreams(int inFd, int outFd, std::function<void()> gone);

// The answer to one HTTP request of the /mcp route.
struct HTTPReply {
  int status = 200;
  std::string contentType;  // empty: no body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};
// Reads up to max bytes of the request body into out.
using BodyFn = std::function<base::Status(size_t max, std::string& out)>;

// The requests in progress, by id, so that a notifications/cancelled can
// stop one: each runs under a context of its own, which Cancel ends (the
// tool's statement is cancelled on the server). Thread-safe.
class InFlight {
 public:
  struct Call {
    base::Context ctx;
    uint64_t token = 0;
  };
  // Registers a request (rawId: its id as it came; nullopt for a
  // notification, which nothing can cancel) under a child of parent.
  Call Start(const base::Context& parent, const std::optional<std::string>& rawId);
  // Unregisters it; true when a cancel reached it, so that it gets no reply.
  bool Finish(uint64_t token) { return End(token).byClient; }
  // Unregisters it, and says what cut it short: a cancel notification
  // naming it, or the end of its session (EndAll) while it was registered.
  struct Cut {
    bool byClient = false;
    bool bySession = false;
  };
  Cut End(uint64_t token);
  // True when a cancel notification named it (not when only its parent
  // context ended).
  bool CancelledByClient(uint64_t token);
  // Cancels every request in progress whose id equals the raw JSON id given
  // (a number by its text, a string by its decoded value).
  void Cancel(std::string_view rawId);
  // The params of a notifications/cancelled: cancels its requestId.
  void CancelFromParams(const std::optional<std::string>& params);

  // The end of the calls' session: cancels every request in progress (their
  // database statements are cancelled on the server) and every one started
  // from now on. Such requests are not CancelledByClient.
  void EndAll();
  bool Ended() const;
  // How many requests are in progress.
  size_t Running() const;

 private:
  struct Entry {
    std::string id;  // IdKey of the raw id
    std::function<void()> cancel;
    bool cancelled = false;
    bool ended = false;  // by the end of the session
  };
  mutable std::mutex mu_;  // guards next_, calls_ and ended_
  uint64_t next_ = 0;
  std::map<uint64_t, Entry> calls_;
  bool ended_ = false;
};

inline constexpr std::string_view kCancelledNotification = "notifications/cancelled";

// The HTTP header that carries a client's session id.
inline constexpr const char* kSessionHeader = "Mcp-Session-Id";

// The sessions of the HTTP transport, each with its own requests in
// progress. An id is 32 random hex digits. At most kMaxSessions are kept:
// opening one more forgets the one used least recently among those with no
// request in progress (only when every session has one, the least recently
// used of all), whose client then hears that its session is unknown and
// starts a new one. However a session ends (DELETE, forgotten), its
// requests in progress are cancelled (InFlight::EndAll) and answer as an
// unknown session. Thread-safe; order: mu_, then an InFlight's lock.
class HTTPSessions {
 public:
  static constexpr size_t kMaxSessions = 256;
  // Tests shrink the table.
  void SetMax(size_t n) {
    std::lock_guard lk(mu_);
    max_ = n ? n : 1;
  }
  // A new session: its id and its calls.
  std::pair<std::string, std::shared_ptr<InFlight>> Open();
  // The session's calls; null for an id never given out or ended.
  std::shared_ptr<InFlight> Find(std::string_view id);
  // Ends a session; false when it is unknown.
  bool End(std::string_view id);
  // Ends every session (the server going away).
  void EndAll();
  ~HTTPSessions();

 private:
  struct Entry {
    std::shared_ptr<InFlight> calls;
    uint64_t used = 0;  // the clock_ of its last use
  };
  std::mutex mu_;  // guards max_, clock_ and sessions_
  size_t max_ = kMaxSessions;
  uint64_t clock_ = 0;
  std::map<std::string, Entry, std::less<>> sessions_;
};

class Server {
 public:
  // store and engine are shared with their owner. readOnly is recorded in
  // the session file and shown in run_query's description; the statements
  // themselves are kept read-only by the engine's own switch.
  Server(std::shared_ptr<config::Store> store, std::shared_ptr<db::Engine> engine, bool readOnly,
         std::string version);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ReadOnly() const { return readOnly_; }

  // The stdio transport: writes this process's session file, touches it
  // every heartbeat interval, answers the lines in order until the input
  // ends, and removes the file on every way out. The calls run under
  // children of ctx: once it ends, what runs is cancelled and what waits
  // still gets its answer (a tool's is the failure), unless a
  // notifications/cancelled named it. The requests run one at a
  // time on a worker thread while the input goes on being read, so that a
  // notifications/cancelled reaches the call in progress (or one still
  // waiting its turn, which then never runs); replies leave in request
  // order. Gives an error only for a line over kMaxMessage bytes or a failed
  // read, after the lines before it were answered.
  base::Status Serve(const base::Context& ctx, const ReadFn& in, const WriteFn& out);

  // The method dispatcher both transports share. Writes nothing.
  Outcome Dispatch(const base::Context& ctx, const Request& r) const;

  // The /mcp route's handler: POST, one request per body (at most
  // kMaxMessage bytes read), 202 without a body when no reply is due, the
  // request had no id, or a notifications/cancelled of another POST of the
  // same session stopped it. initialize opens a session and answers its id
  // in the Mcp-Session-Id header; every other request names it there
  // (sessionId, nullopt without the header): 400 without it, 404 for an
  // unknown one. DELETE with the header ends the session. The tools run
  // under ctx, so a client that goes away cancels its database call.
  HTTPReply HandleHTTP(const base::Context& ctx, std::string_view method,
                       const std::optional<std::string>& sessionId, const BodyFn& readBody) const;

  // Runs one tool; its failure is the error (the message the agent reads).
  // args is the raw JSON of the call's arguments, nullopt when it had none.
  base::Result<std::string> CallTool(const base::Context& ctx, std::string_view name,
                                     const std::optional<std::string_view>& args) const;

  // Tests shorten the heartbeat and shrink the HTTP transport's session table.
  void SetHeartbeatInterval(std::chrono::milliseconds d) { heartbeat_ = d; }
  void SetMaxHTTPSessions(size_t n) { sessions_.SetMax(n); }

 private:
  // Runs a request of the stdio transport under its call and replies,
  // unless a cancel reached it.
  void Handle(const Request& r, const InFlight::Call& call);
  void Reply(const std::optional<std::string>& rawId, const Outcome& o);

  // The saved connection named by id or by name (simple case folding).
  base::Result<config::Connection> Resolve(std::string_view arg) const;

  base::Result<std::string> ListConnections() const;
  base::Result<std::string> GetSchema(const base::Context& ctx, std::string_view connection,
                                      std::string_view filter) const;
  base::Result<std::string> RunQuery(const base::Context& ctx, std::string_view connection,
                                     const std::string& sql, int64_t maxRows) const;
  base::Result<std::string> ExplainQuery(const base::Context& ctx, std::string_view connection,
                                         const std::string& sql) const;
  base::Result<std::string> SampleRows(const base::Context& ctx, std::string_view connection,
                                       std::string_view table, int64_t limit) const;
  base::Result<std::string> TableStats(const base::Context& ctx,
                                       std::string_view connection) const;
  base::Result<std::string> TopQueries(const base::Context& ctx, std::string_view connection,
                                       const std::string& order) const;

  const std::shared_ptr<config::Store> store_;
  const std::shared_ptr<db::Engine> engine_;
  const bool readOnly_;
  const std::string version_;
  std::chrono::milliseconds heartbeat_ = kHeartbeatInterval;

  std::mutex outMu_;  // guards out_ and every write to it
  WriteFn out_;
  mutable InFlight inFlight_;  // the stdio transport's
  mutable HTTPSessions sessions_;
};

}  // namespace quelt::mcp
