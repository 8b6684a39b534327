/*
 * Carries out the cloud service's operations over HTTPS with libcurl. Each public operation builds
 * a path and, where needed, a JSON body, then hands both to Exchange, which checks the URL, runs
 * one blocking transfer and turns the outcome into a status or a parsed JSON value. During the
 * transfer curl calls back into WriteBody, OnHeader and Progress, which fill a Sink and a Head on
 * Exchange's stack and watch the shared abort flag. Operations that need the reply then read it
 * through a Reader or CloudConnsFromJSON.
 */
#include "cloud/client.h"

#include <cstdlib>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <curl/curl.h>

#include "base/ascii.h"
#include "base/jsonfmt.h"
#include "cloud/records.h"

namespace quelt::cloud {

namespace json = boost::json;

// Request paths begin with "/" and are appended directly to this value, so a trailing slash left
// here would be doubled in every URL.
std::string CloudBaseURL() {
  const char* v = std::getenv("QUELT_CLOUD_URL");
  if (!v || !*v) return kDefaultBaseURL;
  std::string s = v;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

namespace {

// Global set-up must not run twice at the same time, and clients are used from several threads, so
// the first exchange does it and concurrent ones wait in call_once.
void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLoopbackHost(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_address().starts_with("127.");
    case boost::urls::host_type::ipv6:
      return u.host_address() == "::1";
    case boost::urls::host_type::name: {
      return base::Lower(u.host_address()) == "localhost";
    }
    default:
      return false;
  }
}

// The token and connection secrets travel in every request, so the service
// is reached over https only; plain http is accepted for a service on this
// machine (a development or test instance).
base::Status CheckURL(const std::string& url) {
  // An absolute URI needs a scheme, so a base without one fails here with the parser's message,
  // before any transfer is set up.
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return base::Failf("parse cloud url {}: {}", url, u.error().message());
  if (u->scheme_id() == boost::urls::scheme::https) return {};
  if (u->scheme_id() == boost::urls::scheme::http && IsLoopbackHost(*u)) return {};
  return base::Failf("cloud service url {} must use https", url);
}

struct Sink {
  std::string body;
  // Tells a stop made by WriteBody at the size limit from any other write error; Exchange accepts
  // only the former as a usable reply.
  bool capped = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // The body never grows past kMaxReplyBytes, so this subtraction cannot wrap. With 1,048,000
  // bytes held and 1,000 arriving, room is 576: those bytes are kept, 576 is returned, and curl
  // ends the transfer with CURLE_WRITE_ERROR.
  size_t room = kMaxReplyBytes - s->body.size();
  if (len > room) {
    s->body.append(data, room);
    s->capped = true;
    return room;  // short count: the transfer stops here
  }
  s->body.append(data, len);
  return len;
}

// Whether the headers of the reply that ends the exchange have arrived: a
// final status (not 1xx, and not a redirect that is about to be followed)
// and the blank line after its header fields. From then on the exchange
// has its answer, and a failure while reading the body only cuts the body.
struct Head {
  long status = 0;
  bool location = false;
  bool done = false;
};

// Curl passes one header line per call, for every response of the exchange, including interim ones
// and redirects. A status line resets Head, so a Location seen on one hop cannot affect the next.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Head*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    *h = Head{};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      // "HTTP/1.1 302 Found" gives 302; a status line without digits after the space gives 0,
      // which never counts as done.
      h->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    // A 302 with Location leaves done false, so a redirect that is then refused or fails is
    // reported as an error. A 304 without Location is final.
    bool followed = h->status >= 300 && h->status < 400 && h->location;
    h->done = h->status >= 200 && !followed;
  } else if (line.size() >= 9) {
    if (base::Lower(line.substr(0, 9)) == "location:") h->location = true;
  }
  return len;
}

// A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, which is how Client::Abort
// reaches a transfer already running.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Owns the easy handle and its header list, so every return from Exchange releases both. Curl does
// not copy the list, which therefore has to live until the transfer is over.
struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

Client::Client(std::string base, std::chrono::milliseconds timeout)
    : base_(std::move(base)), timeout_(timeout) {}

base::Status Client::Exchange(const char* method, const std::string& path, const std::string& token,
                              const std::string* body, json::value* out) const {
  std::string url = base_ + path;
  if (auto st = CheckURL(url); !st) return st;
  // Covers exchanges begun after Abort; Progress covers those already under way.
  if (aborted_->load()) return base::Fail("cloud request cancelled");
  EnsureCurl();
  CurlHandle c;
  if (!c.h) return base::Fail("cloud request: cannot start a transfer");
  c.headers = curl_slist_append(c.headers, "Content-Type: application/json");
  c.headers = curl_slist_append(c.headers, "Accept: application/json");
  // An empty value removes the header curl may add itself, so a larger POST does not wait for a
  // "100 Continue" before sending its body.
  c.headers = curl_slist_append(c.headers, "Expect:");
  std::string auth;
  if (!token.empty()) {
    auth = "Authorization: Bearer " + token;
    c.headers = curl_slist_append(c.headers, auth.c_str());
  }
  Sink sink;
  Head head;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  // Keeps curl from using signals for its time-outs, which matters because transfers run on
  // several threads.
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  // The limit spans the whole transfer, redirects included, not each hop.
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, to https only; curl never hands our
  // Authorization header to another host.
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.h, CURLOPT_USERAGENT, "quelt/" QUELT_VERSION);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  // Curl calls the progress function only when this is off; without it a running transfer could
  // not be cancelled.
  curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, aborted_.get());
  std::string m = method;
  if (m == "POST") {
    curl_easy_setopt(c.h, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying, so the caller's string must stay unchanged until
    // the transfer returns. A null body, as in Logout, is sent as an explicit empty one.
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
  } else if (m != "GET") {
    // Changes only the verb: a DELETE goes out like a GET, without a body, and a body argument
    // would be ignored.
    curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, method);
  }

  CURLcode rc = curl_easy_perform(c.h);
  // Tested before head.done, so a cancelled exchange fails even when its headers had already
  // arrived.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Fail("cloud request cancelled");
  // Once the reply's status and headers are in, the body counts as far as
  // it was read: a reply cut at the size limit, or one whose body could not
  // be read to its end (the connection dropped, the time-out struck), is
  // judged by its status and the bytes that arrived.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.capped) && !head.done) {
    std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    return base::Failf("{} {}: {}", base::Lower(m), url, detail);
  }
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);

  boost::system::error_code ec;
  // The service's own "message" becomes the error text when the body is a JSON object holding a
  // non-empty one. Otherwise, for instance with an HTML page or a cut body, the error is just
  // "cloud returned 502".
  if (status >= 400) {
    json::value v = json::parse(sink.body, ec);
    if (!ec && v.is_object()) {
      if (const auto* msg = v.get_object().if_contains("message"); msg && msg->is_string() &&
                                                                 !msg->get_string().empty())
        return base::Fail(std::string(msg->get_string()));
    }
    return base::Failf("cloud returned {}", status);
  }
  // Callers that pass no out succeed on the status alone, whatever the body holds; the others fail
  // if it is empty, cut short or not JSON.
  if (!out) return {};
  json::value v = json::parse(sink.body, ec);
  if (ec) return base::Failf("decode cloud reply: {}", ec.message());
  *out = std::move(v);
  return {};
}

base::Result<std::string> Client::Login(const std::string& email, const std::string& password,
                                        const std::string& device) const {
  std::string body =
      base::FormatJSON(json::object{{"email", email}, {"password", password}, {"device", device}});
  json::value reply;
  if (auto st = Exchange("POST", "/api/auth/login", "", &body, &reply); !st)
    return std::unexpected(st.error());
  std::string token;
  // The Reader refers into reply, so reply has to outlive it.
  Reader rd(reply, "sign-in reply");
  if (auto st = rd.Str("token", token); !st) return std::unexpected(st.error());
  return token;
}

base::Status Client::Logout(const std::string& token) const {
  return Exchange("POST", "/api/auth/logout", token, nullptr, nullptr);
}

base::Result<Pulled> Client::PullConnections(const std::string& token) const {
  json::value reply;
  if (auto st = Exchange("GET", "/api/connections", token, nullptr, &reply); !st)
    return std::unexpected(st.error());
  Reader rd(reply, "connections reply");
  // Guards the get_object call below, which requires an object.
  if (!rd.Ok()) return std::unexpected(rd.Error());
  Pulled p;
  if (auto st = rd.Str("team", p.Team); !st) return std::unexpected(st.error());
  const json::object& o = reply.get_object();
  // An absent list stays empty, but one bad record fails the whole pull, so a caller never takes a
  // partial list for a complete one.
  if (const auto* v = o.if_contains("personal")) {
    auto l = CloudConnsFromJSON(*v, "personal");
    if (!l) return std::unexpected(l.error());
    p.Personal = std::move(*l);
  }
  if (const auto* v = o.if_contains("shared")) {
    auto l = CloudConnsFromJSON(*v, "shared");
    if (!l) return std::unexpected(l.error());
    p.Shared = std::move(*l);
  }
  return p;
}

base::Result<std::vector<std::string>> Client::ConnectionGroups(const std::string& token) const {
  json::value reply;
  if (auto st = Exchange("GET", "/api/connections/groups", token, nullptr, &reply); !st)
    return std::unexpected(st.error());
  Reader rd(reply, "groups reply");
  std::vector<std::string> out;
  if (auto st = rd.StrList("groups", out); !st) return std::unexpected(st.error());
  return out;
}

base::Status Client::UnshareConnection(const std::string& token, int64_t id) const {
  return Exchange("DELETE", "/api/connections/shared/" + std::to_string(id), token, nullptr, nullptr);
}

base::Status Client::AuthedPost(const std::string& token, const std::string& path,
                                const json::value& body) const {
  // The text must outlive the transfer; Exchange blocks, so a local is enough.
  std::string text = base::FormatJSON(body);
  return Exchange("POST", path, token, &text, nullptr);
}

}  // namespace quelt::cloud
