/*
 * Looks for a newer release, asks the user about it, and replaces an AppImage file with a signed
 * download. RunUpdateCheck decides which dialogs appear and reaches everything else through hooks,
 * while Updater does the work: Build validates the settings, Check fetches the manifest and has
 * ParseManifest turn it into an outcome, and DownloadAndInstall fetches, verifies and renames the
 * package into place. Manifest and package both go through Fetch, which delivers into a Sink.
 * Functions that return an optional string give the error text, and an empty optional means
 * success.
 */
#include "core/update.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <curl/curl.h>
#include <sodium.h>

#include "base/strings.h"
#include "core/url.h"

namespace quelt::desktop {
namespace json = boost::json;
namespace {

// num holds the three dotted numbers and pre the prerelease identifiers, with pre empty for a
// plain release. "v1.4.0-rc.2+b7" becomes {1, 4, 0} and {"rc", "2"}.
struct Version {
  uint64_t num[3] = {0, 0, 0};
  std::vector<std::string> pre;
};

std::optional<Version> ParseVersion(std::string_view s) {
  s = base::TrimView(s);
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Build metadata has to go before the search for a dash, because it may contain dashes itself:
  // "1.2.3+a-b" is a release, not a prerelease.
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    std::string_view part = i < 2 ? s.substr(0, dot) : s;
    // At most 18 digits keeps the value below 2^64 (about 1.8e19), so stoull cannot throw.
    if (part.empty() || part.size() > 18 || (i < 2 && dot == std::string_view::npos)) return std::nullopt;
    for (char c : part)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v.num[i] = std::stoull(std::string(part));
    if (i < 2) s.remove_prefix(dot + 1);
  }
  while (!pre.empty()) {
    size_t dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  return v;
}

// The empty string counts as not numeric.
bool AllDigits(const std::string& s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return !s.empty();
}

// Decodes standard, padded base64 after trimming blanks at both ends. With no ignore set and no
// end pointer, a stray character inside the text, even a newline, makes the whole decode fail. The
// buffer starts at the encoded length, which is always enough because four characters give at most
// three bytes. Look at *ok before using the result.
std::string DecodeBase64(std::string_view b64, bool* ok) {
  std::string clean(base::TrimView(b64));
  std::string out(clean.size(), '\0');
  size_t len = 0;
  *ok = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), clean.data(),
                          clean.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
  out.resize(len);
  return out;
}

// The returned views point into text, so the string behind it must outlive them and stay
// unchanged. Blank lines are kept, but a final newline adds no extra line: "a\r\nb\n" gives "a"
// and "b".
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// libcurl is loaded on the first check, not linked: linking it would load
// its libraries (TLS, HTTP/2, SSH, LDAP, Kerberos) at every start of the
// window, before the window can show anything.
struct CurlApi {
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
};

// F is deduced from the pointer being filled, so the cast follows that pointer's declared
// signature. The compiler cannot check it against the library.
template <typename F>
bool Resolve(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

// The library, loaded and initialised once per process; nullptr when this
// machine has none (the reason in *err).
const CurlApi* LoadCurl(std::string* err) {
  static std::once_flag once;
  static CurlApi api;
  static bool ok = false;
  static std::string why;
  // A failure is remembered as well: later calls return the same reason and do not try again. ok
  // is set last, so a partly filled api is never handed out.
  std::call_once(once, [] {
    // RTLD_NOW reports unresolved symbols here instead of in the middle of a transfer. After
    // success the handle must stay open, since the pointers in api lead into the library.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      why = std::string("cannot load libcurl: ") + (e ? e : "not found");
      return;
    }
    CURLcode (*globalInit)(long) = nullptr;
    if (!Resolve(lib, "curl_global_init", globalInit) || !Resolve(lib, "curl_easy_init", api.easy_init) ||
        !Resolve(lib, "curl_easy_cleanup", api.easy_cleanup) || !Resolve(lib, "curl_easy_setopt", api.easy_setopt) ||
        !Resolve(lib, "curl_easy_perform", api.easy_perform) ||
        !Resolve(lib, "curl_easy_getinfo", api.easy_getinfo) ||
        !Resolve(lib, "curl_easy_strerror", api.easy_strerror)) {
      why = "cannot load libcurl: a function is missing";
      return;
    }
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      why = "cannot start libcurl";
      return;
    }
    ok = true;
  });
  if (!ok && err) *err = why;
  return ok ? &api : nullptr;
}

// Owns the easy handle for the length of one Fetch, so that every early return there releases it.
// h is null when the handle could not be created.
struct Curl {
  explicit Curl(const CurlApi& a) : api(a), h(a.easy_init()) {}
  ~Curl() {
    if (h) api.easy_cleanup(h);
  }
  const CurlApi& api;
  CURL* h;
};

// Where a response goes: into body when that is set, otherwise to the descriptor fd, which the
// Sink does not close. got counts the bytes accepted so far against max. The two flags record why
// OnData stopped the transfer.
struct Sink {
  std::string* body = nullptr;
  int fd = -1;
  size_t max = 0, got = 0;
  bool too_big = false, write_failed = false;
};

// The write callback that curl calls for each chunk. Returning fewer bytes than it was given makes
// curl abort, so both failures return 0 and leave a flag for Fetch to read.
size_t OnData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // A chunk that would pass the limit is refused whole. A response of exactly max bytes is still
  // accepted.
  if (s->got + len > s->max) {
    s->too_big = true;
    return 0;
  }
  s->got += len;
  if (s->body) {
    s->body->append(p, len);
  } else {
    size_t off = 0;
    while (off < len) {
      ssize_t w = ::write(s->fd, p + off, len - off);
      // Interrupted writes are retried, and short writes continue from off.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        s->write_failed = true;
        return 0;
      }
      off += static_cast<size_t>(w);
    }
  }
  return len;
}

bool LoopbackHTTP(const std::string& url) {
  if (!url.starts_with("http://")) return false;
  auto u = ParseHTTPURL(url);
  return u && (u->host == "127.0.0.1" || u->host == "localhost");
}

// Runs one GET and delivers the body to sink. Data arrives before the status is known, so after an
// error the sink may hold a partial body or an error page, and the caller must discard it.
std::optional<std::string> Fetch(const std::string& url, Sink& sink, bool allowLoopbackHttp, long timeout) {
  bool plain = allowLoopbackHttp && LoopbackHTTP(url);
  if (!url.starts_with("https://") && !plain) return "refusing a non-https address: " + url;
  std::string loadErr;
  const CurlApi* api = LoadCurl(&loadErr);
  if (!api) return loadErr;
  Curl c(*api);
  if (!c.h) return std::string("cannot start an http client");
  // Starts out empty so that the error path can tell whether curl wrote a message and otherwise
  // use the generic text. It must live until the transfer ends.
  char err[CURL_ERROR_SIZE] = {0};
  api->easy_setopt(c.h, CURLOPT_URL, url.c_str());
  api->easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  api->easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http" : "https");
  api->easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(c.h, CURLOPT_MAXREDIRS, 5L);
  api->easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, 15L);
  // Limits the whole transfer in seconds, while the connect timeout covers only its first phase.
  // The option is read as a long from a variadic call, hence the type of timeout and the L
  // suffixes.
  api->easy_setopt(c.h, CURLOPT_TIMEOUT, timeout);
  api->easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c.h, CURLOPT_USERAGENT, "quelt-desktop");
  api->easy_setopt(c.h, CURLOPT_ERRORBUFFER, err);
  api->easy_setopt(c.h, CURLOPT_WRITEFUNCTION, OnData);
  api->easy_setopt(c.h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = api->easy_perform(c.h);
  // These come before rc, because curl reports an abort by OnData only as a general write error.
  if (sink.too_big) return std::string("response too large");
  if (sink.write_failed) return std::string("cannot write the download");
  if (rc != CURLE_OK) return std::string(err[0] ? err : api->easy_strerror(rc));
  // curl treats an answer such as 404 as a successful transfer, so the status needs its own check.
  long status = 0;
  api->easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return "server answered status " + std::to_string(status);
  return std::nullopt;
}

}  // namespace

// Compares the three numbers first and looks at the prerelease identifiers only when those are
// equal.
std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (va->num[i] != vb->num[i]) return va->num[i] < vb->num[i] ? -1 : 1;
  // With equal numbers, a release is newer than its prereleases: "1.2.0" against "1.2.0-rc.1"
  // gives 1.
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto &x = va->pre[i], &y = vb->pre[i];
    if (x == y) continue;
    bool nx = AllDigits(x), ny = AllDigits(y);
    if (nx && ny) {
      // Comparing lengths first orders numbers of any size without converting them: "9" is below
      // "10" because it is shorter. At equal length, text order is number order.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    // A numeric identifier sorts below one with other characters, so "1.0.0-1" comes before
    // "1.0.0-alpha".
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // One list is a prefix of the other here, and the longer one is newer: "rc.1" comes before
  // "rc.1.1".
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

// Turns the manifest into one of the three outcomes. The url is only copied; its scheme is checked
// when Fetch is asked to load it.
CheckOutcome ParseManifest(std::string_view body, std::string_view current) {
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec || !doc.is_object()) return CheckFailed{"the update manifest is not a JSON object"};
  const auto& o = doc.get_object();
  const json::value* ver = o.if_contains("version");
  if (!ver || !ver->is_string()) return CheckFailed{"the update manifest has no version"};
  UpdateInfo u;
  u.version = std::string(ver->get_string());
  if (!u.version.empty() && (u.version[0] == 'v' || u.version[0] == 'V')) u.version.erase(0, 1);
  auto cmp = CompareVersions(u.version, current);
  if (!cmp) return CheckFailed{"the update manifest's version is not a version: " + u.version};
  // Decided before the package is looked up, so a manifest without an entry for this platform
  // still counts as up to date when its version is not newer.
  if (*cmp <= 0) return UpToDate{};
  // Notes are optional: missing or non-string notes stay empty and do not fail the check.
  if (const json::value* n = o.if_contains("notes"); n && n->is_string()) u.notes = std::string(n->get_string());
  const json::value* platforms = o.if_contains("platforms");
  const json::value* p = platforms && platforms->is_object() ? platforms->get_object().if_contains(kUpdatePlatform) : nullptr;
  if (!p || !p->is_object()) return CheckFailed{"the update manifest has no package for " + std::string(kUpdatePlatform)};
  const json::value* url = p->get_object().if_contains("url");
  const json::value* sig = p->get_object().if_contains("signature");
  if (!url || !url->is_string() || !sig || !sig->is_string())
    return CheckFailed{"the update manifest's package lacks its url or signature"};
  u.url = std::string(url->get_string());
  u.signature = std::string(sig->get_string());
  return u;
}

// Accepts three forms: the key file's text, base64 of that file, or the bare key line. A bare key
// line is valid base64 too, so the decoded text is used only if it begins with the comment prefix.
// sodium_init may be called repeatedly; it returns 1 when already initialised, and only a negative
// value is a failure.
std::optional<PublicKey> ParsePublicKey(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string file(base::TrimView(text));
  if (!file.starts_with("untrusted comment:")) {
    bool ok = false;
    std::string decoded = DecodeBase64(file, &ok);
    // Either base64 of the whole file, or the key line itself.
    if (ok && decoded.starts_with("untrusted comment:")) file = decoded;
  }
  auto lines = LinesOf(file);
  std::string_view keyLine = lines.empty() ? std::string_view() : lines.back();
  if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) keyLine = lines[1];
  bool ok = false;
  std::string raw = DecodeBase64(keyLine, &ok);
  // A decoded key is 42 bytes: the two letters "Ed", 8 bytes of key id, then 32 bytes of Ed25519
  // key.
  if (!ok || raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') return std::nullopt;
  PublicKey k;
  std::memcpy(k.key_id, raw.data() + 2, 8);
  std::memcpy(k.key, raw.data() + 10, 32);
  return k;
}

// Checks format, algorithm and key id first, then the signature over the data, then the one over
// the trusted comment. An empty result is the only success.
std::optional<std::string> VerifyMinisign(const PublicKey& key, std::string_view signature, std::string_view data) {
  if (sodium_init() < 0) return std::string("cannot start the signature check");
  std::string text(base::TrimView(signature));
  if (!text.starts_with("untrusted comment:")) {
    bool ok = false;
    std::string decoded = DecodeBase64(text, &ok);
    if (!ok) return std::string("the signature is not readable");
    text = decoded;
  }
  auto lines = LinesOf(text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return std::string("the signature is not a minisign signature");
  bool ok = false;
  std::string sig = DecodeBase64(lines[1], &ok);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, which is why sigbytes starts at
  // offset 10.
  if (!ok || sig.size() != 74) return std::string("the signature is not a minisign signature");
  std::string alg = sig.substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::string("unsupported signature algorithm");
  // Gives a clearer message for a package signed with a different key. The id proves nothing by
  // itself; the signature checks below do that.
  if (std::memcmp(sig.data() + 2, key.key_id, 8) != 0)
    return std::string("the package was signed with another key");
  const auto* sigbytes = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  int rc;
  if (alg == "ED") {
    // BYTES_MAX is 64, the BLAKE2b-512 length. The size is part of the hash's parameters, so a
    // shorter buffer would give a different hash and not a prefix of this one.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(sigbytes, hash, sizeof hash, key.key);
  } else {
    rc = crypto_sign_verify_detached(sigbytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.key);
  }
  if (rc != 0) return std::string("the package's signature does not verify");
  std::string trusted(lines[2].substr(std::strlen("trusted comment: ")));
  std::string global = DecodeBase64(lines[3], &ok);
  if (!ok || global.size() != 64) return std::string("the signature's trusted comment is not signed");
  // The second signature covers the 64 signature bytes followed by the comment text without its
  // prefix. This ties the comment to this signature, so one taken from another release does not
  // verify.
  std::string signedPart = sig.substr(10, 64) + trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(),
                                  key.key) != 0)
    return std::string("the signature's trusted comment does not verify");
  return std::nullopt;
}

// Data is appended to body, so pass an empty string. After an error it may hold part of a
// response.
std::optional<std::string> HTTPGet(const std::string& url, size_t maxBytes, bool allowLoopbackHttp,
                                    std::string& body, long timeoutSeconds) {
  Sink sink;
  sink.body = &body;
  sink.max = maxBytes;
  return Fetch(url, sink, allowLoopbackHttp, timeoutSeconds);
}

// The key is parsed once here and kept, so an Updater cannot exist without a decoded key. The
// endpoint rule is the same one Fetch applies again on each request.
std::variant<Updater, std::string> Updater::Build(Settings s) {
  if (s.endpoint.empty()) return std::string("no update endpoint is configured");
  bool plain = s.allow_loopback_http && LoopbackHTTP(s.endpoint);
  if (!s.endpoint.starts_with("https://") && !plain) return std::string("the update endpoint is not an https address");
  if (s.public_key.empty()) return std::string("no update signing key is configured");
  auto key = ParsePublicKey(s.public_key);
  if (!key) return std::string("the update signing key is not a minisign public key");
  Updater u;
  u.settings_ = std::move(s);
  u.key_ = *key;
  return u;
}

CheckOutcome Updater::Check() const {
  std::string body;
  // The manifest may take up to 1 MiB (1 << 20 bytes) and 30 seconds.
  if (auto err = HTTPGet(settings_.endpoint, 1 << 20, settings_.allow_loopback_http, body, 30))
    return CheckFailed{*err};
  return ParseManifest(body, settings_.current_version);
}

// The order of steps matters: download to a temporary file, read back, verify, flush, make
// executable, rename. The target is touched only by the final rename, so a failure before it
// leaves the installed file as it was.
std::optional<std::string> Updater::DownloadAndInstall(const UpdateInfo& u, const std::string& target) const {
  if (target.empty()) return std::string("the AppImage's path is not known");
  size_t slash = target.find_last_of('/');
  // The temporary file goes next to the target because rename works only within one file system.
  // For "/opt/q.AppImage" it is "/opt/.q.AppImage.update.<pid>.<random>". Without a slash, slash +
  // 1 wraps to 0 below and the whole target is the name.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::random_device rd;
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".update.%d.%08x", static_cast<int>(getpid()), rd());
  std::string tmp = dir + "/." + target.substr(slash + 1) + suffix;
  // O_EXCL refuses a name that already exists, including a symbolic link. Mode 0600 keeps the file
  // private and not executable until it has been verified, and O_RDWR is needed to read it back.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + tmp + ": " + std::strerror(errno);
  // Cleans up after an error while fd is still open. Callers build the message first, so the errno
  // in their text is not changed by close or unlink.
  auto fail = [&](std::string e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::optional<std::string>(std::move(e));
  };
  Sink sink;
  sink.fd = fd;
  // The package may take up to 2 GiB and, through the timeout below, 30 minutes. size_t keeps the
  // shift from overflowing an int.
  sink.max = size_t{2} << 30;
  if (auto err = Fetch(u.url, sink, settings_.allow_loopback_http, 1800)) return fail("download: " + *err);
  // Verify the bytes on disk: read them back whole.
  std::string data;
  // got equals the bytes written once Fetch has succeeded. The whole package is held in memory,
  // because VerifyMinisign takes it as one block.
  data.resize(sink.got);
  size_t off = 0;
  while (off < data.size()) {
    // pread takes its own offset, needed because the descriptor's position is at the end after the
    // download. A result of 0 means the file is shorter than the count and is an error.
    ssize_t n = ::pread(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot read the download back");
    off += static_cast<size_t>(n);
  }
  if (auto err = VerifyMinisign(key_, u.signature, data)) return fail(*err);
  // Flushing before the rename keeps a crash from leaving the target's name on a file whose
  // contents never reached the disk.
  if (::fsync(fd) != 0 || ::fchmod(fd, 0755) != 0) return fail(std::string("cannot finish the download: ") + std::strerror(errno));
  ::close(fd);
  // The descriptor is closed by now, so this branch removes the file itself instead of calling
  // fail, which would close fd a second time.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string e = std::string("cannot replace ") + target + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return std::nullopt;
}

// Notes made up only of blanks count as none; otherwise they are shown as given, untrimmed.
std::string InstallMessage(std::string_view version, std::string_view notes) {
  if (base::TrimView(notes).empty())
    return "Quelt " + std::string(version) + " is available. Install it now and restart?";
  return "Quelt " + std::string(version) + " is available.\n\n" + std::string(notes) + "\n\nInstall it now and restart?";
}

// manual tells a check the user asked for from an automatic one. An automatic check stays silent
// when updates are unavailable, the check fails or nothing is new, but an available update and a
// failed installation are shown in both cases. The hooks are called without testing them, so those
// on the path taken must be set.
void RunUpdateCheck(bool manual, const UpdateHooks& h) {
  auto built = h.build_updater();
  if (auto* err = std::get_if<std::string>(&built)) {
    if (manual) h.show({"Check for updates", "Updates are not available in this build: " + *err, "OK", ""});
    return;
  }
  // Refers into built, which therefore has to live until the installation is done.
  const Updater& updater = std::get<Updater>(built);
  CheckOutcome outcome = h.check(updater);
  if (auto* f = std::get_if<CheckFailed>(&outcome)) {
    if (manual) h.show({"Check for updates", "Could not check for updates: " + f->error, "OK", ""});
    return;
  }
  if (std::holds_alternative<UpToDate>(outcome)) {
    if (manual) h.show({"Check for updates", "Quelt is up to date.", "OK", ""});
    return;
  }
  UpdateInfo update = std::get<UpdateInfo>(outcome);
  auto appimage = h.appimage();
  // Without an AppImage path there is no file to replace, so the user is only offered the download
  // page.
  if (!appimage) {
    Dialog d{"Update available",
             "Quelt " + update.version +
                 " is available. This build installs through your package manager. Open the download page to update?",
             "Open download page", "Later"};
    if (h.show(d)) h.open_download_page(h.download_page);
    return;
  }
  if (!h.show({"Update available", InstallMessage(update.version, update.notes), "Install and restart", "Later"}))
    return;
  // Reached only after the user accepted. The restart below must follow a successful installation,
  // or the old program would simply start again.
  if (auto err = h.install(updater, update)) {
    h.show({"Update failed", "The update could not be installed: " + *err, "OK", ""});
    return;
  }
  h.restart();
}

}  // namespace quelt::desktop
