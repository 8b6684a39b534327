// The JSON-RPC core: reading a request, the method dispatcher and the reply
// line.
#include <string>

#include "mcp/jsonout.h"
#include "mcp/jsonraw.h"
#include "mcp/server.h"

namespace quelt::mcp {
namespace json = boost::json;
using rawjson::Kind;

Server::Server(std::shared_ptr<config::Store> store, std::shared_ptr<db::Engine> engine,
               bool readOnly, std::string version)
    : store_(std::move(store)),
      engine_(std::move(engine)),
      readOnly_(readOnly),
      version_(std::move(version)) {}

std::optional<Request> ParseRequest(std::string_view text) {
  auto kind = rawjson::Validate(text);
  if (!kind) return std::nullopt;
  Request r;
  if (*kind == Kind::Null) return r;
  if (*kind != Kind::Object) return std::nullopt;
  auto members = rawjson::Members(text);
  if (!members) return std::nullopt;
  // A later duplicate replaces an earlier one, as JSON readers commonly do.
  for (const auto& m : *members) {
    if (m.key == "jsonrpc" || m.key == "method") {
      if (m.kind == Kind::Null) continue;  // null leaves the member empty
      if (m.kind != Kind::String) return std::nullopt;
      std::string v = rawjson::DecodeString(m.value);
      if (m.key == "jsonrpc") r.jsonrpc = std::move(v);
      else r.method = std::move(v);
    } else if (m.key == "id") {
      r.id = std::string(m.value);
    } else if (m.key == "params") {
      r.params = std::string(m.value);
    }
  }
  return r;
}

std::string EncodeReply(const std::optional<std::string>& rawId, const Outcome& o) {
  const Layout compactSorted{0, true};
  std::string id = rawId ? rawjson::Compact(*rawId) : "null";
  std::string out = "{";
  if (o.error) {
    // The error object keeps its own order: code, then message.
    out += "\"error\":{\"code\":" + std::to_string(o.error->code) + ",\"message\":";
    AppendJSONString(out, o.error->message);
    out += "},\"id\":" + id + ",\"jsonrpc\":\"2.0\"}";
    return out;
  }
  out += "\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":";
  out += o.result ? EncodeJSON(*o.result, compactSorted) : "{}";
  out += "}";
  return out;
}

namespace {

Outcome MakeResult(json::value v) {
  Outcome o;
  o.result = std::move(v);
  o.replyDue = true;
  return o;
}

Outcome MakeError(int code, std::string message) {
  Outcome o;
  o.error = RPCError{code, std::move(message)};
  o.replyDue = true;
  return o;
}

json::object TextContent(const std::string& text) {
  json::object item;
  item["text"] = text;
  item["type"] = "text";
  json::object o;
  o["content"] = json::array{item};
  return o;
}

// The client's protocol version when it names an earlier dated one, else
// ours. Dates compare correctly as text, byte by byte.
std::string AnsweredVersion(const std::optional<std::string>& params) {
  if (!params) return kProtocolVersion;
  auto members = rawjson::Members(*params);
  if (!members) return kProtocolVersion;
  std::string asked;
  for (const auto& m : *members) {
    if (m.key != "protocolVersion") continue;
    if (m.kind == Kind::Null) continue;
    if (m.kind != Kind::String) return kProtocolVersion;
    asked = rawjson::DecodeString(m.value);
  }
  if (!asked.empty() && asked < std::string_view(kProtocolVersion)) return asked;
  return kProtocolVersion;
}

}  // namespace

Outcome Server::Dispatch(const base::Context& ctx, const Request& r) const {
  const std::string& m = r.method;
  if (m == "ping") return MakeResult(json::object{});
  if (m == "initialize") {
    json::object caps;
    caps["tools"] = json::object{};
    json::object info;
    info["name"] = "quelt";
    info["version"] = version_;
    json::object res;
    res["capabilities"] = std::move(caps);
    res["protocolVersion"] = AnsweredVersion(r.params);
    res["serverInfo"] = std::move(info);
    return MakeResult(std::move(res));
  }
  if (m == "tools/list") {
    json::object res;
    res["tools"] = ToolDefinitions(readOnly_);
    return MakeResult(std::move(res));
  }
  if (m == "tools/call") {
    if (!r.params) return MakeError(kInvalidParams, "invalid params");
    std::string name;
    std::optional<std::string_view> args;
    auto kind = rawjson::Validate(*r.params);
    if (kind == Kind::Object) {
      auto members = rawjson::Members(*r.params);
      for (const auto& mem : *members) {
        if (mem.key == "name") {
          if (mem.kind == Kind::Null) continue;
          if (mem.kind != Kind::String) return MakeError(kInvalidParams, "invalid params");
          name = rawjson::DecodeString(mem.value);
        } else if (mem.key == "arguments") {
          args = mem.value;
        }
      }
    } else if (kind != Kind::Null) {
      return MakeError(kInvalidParams, "invalid params");
    }
    auto text = CallTool(ctx, name, args);
    // The rows of a reply are bounded (mcp/rowbound.h); what else a tool
    // says is small, but a reply that would still not fit a transport's
    // message becomes an error rather than the end of the agent's session.
    if (text && text->size() > kMaxToolText / 6) {
      std::string escaped;
      AppendJSONString(escaped, *text);
      if (escaped.size() > kMaxToolText)
        text = base::Failf("the reply would take {} bytes, more than the {} an agent's transport takes; ask for "
                           "fewer rows, columns or statements",
                           escaped.size(), kMaxToolText);
    }
    json::object res = TextContent(text ? *text : text.error().Message());
    if (!text) res["isError"] = true;
    return MakeResult(std::move(res));
  }
  if (m.starts_with("notifications/")) return Outcome{};
  return MakeError(kMethodNotFound, "method not found: " + m);
}

void Server::Handle(const Request& r, const InFlight::Call& call) {
  Outcome o;
  // A request cancelled while it waited its turn never runs; one whose
  // context ended with the input's end runs, and its tools fail at once.
  if (!inFlight_.CancelledByClient(call.token)) o = Dispatch(call.ctx, r);
  if (inFlight_.Finish(call.token)) return;  // cancelled: no reply
  if (o.replyDue) Reply(r.id, o);
}

void Server::Reply(const std::optional<std::string>& rawId, const Outcome& o) {
  // A notification that went well is not answered; one that failed is,
  // with a null id, so that a client that forgot the id learns why.
  if (!rawId && !o.error) return;
  std::string line = EncodeReply(rawId, o);
  line += '\n';
  std::lock_guard lk(outMu_);
  if (out_) (void)out_(line);
}

}  // namespace quelt::mcp
