// The Messages API transport: the request body, the reply's text blocks, the
// API's error objects, and one POST per call through libcurl.
#include "ai/messages.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/jsonfmt.h"

namespace quelt::ai {

namespace json = boost::json;

namespace {

// Sends one POST per Create call and turns the outcome into either the reply's text or an error
// that starts with this prefix. MessagesEndpoint runs earlier, when the client is built, and its
// result is the URL that Create posts to. Create builds the JSON body, lets the curl callbacks
// collect the reply and watch the caller's context through a shared Transfer, then hands a 2xx
// body to ParseMessageReply and other statuses to ReplyError. Transfer, handle and header list are
// local to the call.
constexpr std::string_view kErrPrefix = "anthropic api";

base::Error APIError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", kErrPrefix, what));
}

// A piece of a foreign body fit for an error message: at most n bytes on one
// line, control characters blanked.
std::string Excerpt(std::string_view body, size_t n = 200) {
  // With n = 5, "abc\n\tdef" is cut to "abc\n\t", blanked to "abc" plus two spaces, trimmed, and
  // returned as "abc...". The dots depend on the original length, not on what is left after
  // trimming.
  std::string out;
  for (char ch : body.substr(0, std::min(n, body.size()))) {
    unsigned char c = static_cast<unsigned char>(ch);
    out.push_back(c < 0x20 || c == 0x7f ? ' ' : ch);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (body.size() > n) out += "...";
  return out;
}

// localhost, or an address of 127.0.0.0/8 or ::1 written out (a name such
// as 127.0.0.1.example.com is not loopback). host is as curl's URL parser
// gives it, IPv6 addresses in brackets.
bool IsLoopbackHost(std::string host) {
  host = base::Lower(host);
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6;
    // inet_pton does not accept the brackets, so "[::1]" is passed as "::1".
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 &&
         (ntohl(a4.s_addr) >> 24) == 127;
}

// One part of a URL as curl's parser reads it; empty when absent.
std::string URLPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  // curl reports a missing part as an error code, so that case also ends up as an empty string. On
  // success the buffer belongs to the caller and must go back through curl_free.
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return "";
  std::string out(v);
  curl_free(v);
  return out;
}

void EnsureCurlInit() {
  // The initialisation of a local static runs once, and threads that arrive meanwhile wait for it,
  // so concurrent first calls do not race in curl_global_init.
  static const bool kDone = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)kDone;
}

// State of one request, reached by both callbacks through their user pointer. ctx is borrowed and
// must outlive the transfer.
struct Transfer {
  std::string body;
  size_t max = 0;
  bool tooLarge = false;
  const base::Context* ctx = nullptr;
};

// The cap is tested before appending, so body never exceeds max: with max 10 and 8 bytes held, a
// chunk of 2 fits and a chunk of 3 is refused. curl reports a short return as a general write
// error, and tooLarge lets Create name the real cause.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->max) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK. This is how a cancelled context
// ends a transfer that is already running.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string BuildMessageBody(const MessageRequest& req) {
  json::object body;
  body["model"] = req.model;
  body["max_tokens"] = req.maxTokens;
  body["system"] = json::array{json::object{{"type", "text"}, {"text", req.system}}};
  json::object message;
  message["role"] = "user";
  message["content"] = json::array{json::object{{"type", "text"}, {"text", req.user}}};
  body["messages"] = json::array{std::move(message)};
  return base::FormatJSON(body);
}

base::Result<std::string> ParseMessageReply(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return base::Fail(APIError("decode reply: " + ec.message()));
  if (!v.is_object()) return base::Fail(APIError("decode reply: not a JSON object"));
  const json::object& o = v.get_object();
  const json::value* content = o.if_contains("content");
  if (!content || !content->is_array())
    return base::Fail(APIError("decode reply: no content in the reply"));
  std::string text;
  // Blocks that are not text are skipped rather than refused, and text blocks are joined with
  // nothing between them. An empty content array therefore gives an empty string as a success.
  for (const json::value& block : content->get_array()) {
    if (!block.is_object()) continue;
    const json::object& b = block.get_object();
    const json::value* type = b.if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "text") continue;
    if (const json::value* t = b.if_contains("text"); t && t->is_string()) text += t->get_string();
  }
  return text;
}

base::Error ReplyError(long status, std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (const json::value* e = v.get_object().if_contains("error"); e && e->is_object()) {
      const json::object& eo = e->get_object();
      std::string type, message;
      if (auto* t = eo.if_contains("type"); t && t->is_string()) type = t->get_string();
      if (auto* m = eo.if_contains("message"); m && m->is_string()) message = m->get_string();
      // One of the two fields is enough. Status 429 with type "rate_limit_error" and message "slow
      // down" gives "429 rate_limit_error: slow down"; without the type it gives "429: slow down".
      if (!type.empty() || !message.empty()) {
        std::string what = fmt::format("{}", status);
        if (!type.empty()) what += " " + type;
        if (!message.empty()) what += ": " + Excerpt(message, 1000);
        return APIError(what);
      }
    }
  }
  // Reached when the body is not JSON or has no usable error object, such as a proxy's HTML page;
  // the raw start of the body is quoted instead.
  std::string piece = Excerpt(body);
  if (piece.empty()) return APIError(fmt::format("status {}", status));
  return APIError(fmt::format("status {}: {}", status, piece));
}

base::Result<std::string> MessagesEndpoint(std::string_view baseURL) {
  std::string base(baseURL.empty() ? kDefaultBaseURL : baseURL);
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("ai base url \"{}\": {}", base, why));
  };
  // The URL is judged by the parser of the transport that will use it.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail("cannot parse");
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return fail("not an absolute URL");
  std::string scheme = URLPart(u.get(), CURLUPART_SCHEME);
  std::string host = URLPart(u.get(), CURLUPART_HOST);
  if (host.empty()) return fail("no host");
  if (!URLPart(u.get(), CURLUPART_USER).empty() || !URLPart(u.get(), CURLUPART_PASSWORD).empty())
    return fail("user information is not allowed");
  if (!URLPart(u.get(), CURLUPART_QUERY).empty() || !URLPart(u.get(), CURLUPART_FRAGMENT).empty())
    return fail("a query or fragment is not allowed");
  if (scheme == "http") {
    // The key must not cross the network in the clear.
    if (!IsLoopbackHost(host)) return fail("plain http is only allowed for a loopback host");
  } else if (scheme != "https") {
    return fail("the scheme must be https");
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/messages";
}

base::Result<std::string> MessagesClient::Create(const base::Context& ctx,
                                                 const MessageRequest& req) const {
  if (ctx.Done()) return base::Fail(APIError(ctx.Err()));
  EnsureCurlInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Fail(APIError("cannot start an HTTP request"));

  std::string payload = BuildMessageBody(req);
  curl_slist* list = nullptr;
  for (const std::string& h :
       {"x-api-key: " + key_, "anthropic-version: " + std::string(kAPIVersion),
        std::string("content-type: application/json"), std::string("accept: application/json"),
        std::string("Expect:")}) {
    // The append copies the string, so the temporaries may go. On failure it returns null and
    // leaves the old list alive, hence the separate pointer and the explicit free.
    curl_slist* l = curl_slist_append(list, h.c_str());
    if (!l) {
      curl_slist_free_all(list);
      return base::Fail(APIError("out of memory"));
    }
    list = l;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  Transfer t;
  t.max = opts_.MaxReplyBytes;
  t.ctx = &ctx;
  long timeoutMs = static_cast<long>(opts_.Timeout.count());
  bool deadlineBound = false;  // the caller's deadline comes first
  if (ctx.Deadline()) {
    long left = ctx.PollTimeoutMs();
    // To curl a timeout of 0 means no limit, so a deadline that has just run out is raised to 1
    // ms. With a Timeout of 60000 and 5000 ms left, 5000 is used and deadlineBound is set.
    if (left < 1) left = 1;
    if (timeoutMs <= 0 || left <= timeoutMs) {
      timeoutMs = left;
      deadlineBound = true;
    }
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, endpoint_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx status reaches the check after the transfer and is
  // reported as an error.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so payload must stay unchanged until
  // curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.ConnectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress reporting is off by default; without this line OnProgress would not be called and
  // cancelling would go unnoticed during the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  CURLcode rc = curl_easy_perform(c);
  // Detaches the list before it is freed, so the handle holds no dangling pointer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  headers.reset();
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return base::Fail(APIError(ctx.Err()));
    if (t.tooLarge)
      return base::Fail(APIError(fmt::format("reply larger than {} bytes", opts_.MaxReplyBytes)));
    // When the caller's deadline set the limit, curl's time-out is reported as that deadline
    // passing; otherwise curl's own text is used.
    if (rc == CURLE_OPERATION_TIMEDOUT && (ctx.Done() || deadlineBound))
      return base::Fail(APIError("context deadline exceeded"));
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return base::Fail(APIError(why));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return base::Fail(ReplyError(status, t.body));
  return ParseMessageReply(t.body);
}

}  // namespace quelt::ai
