#include "server/api/desktop_routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "base/files.h"
#include "server/state/desktop.h"
#include "server/http/respond.h"

namespace quelt::server {

namespace json = boost::json;

void DesktopRoutes::Register(Router& router) {
  router.Handle("POST /api/download", [this](ResponseWriter& w, Request& r) { HandleDownload(w, r); });
  router.Handle("POST /api/reveal", [this](ResponseWriter& w, Request& r) { HandleReveal(w, r); });
  router.Handle("POST /api/open-terminal", [this](ResponseWriter& w, Request& r) { HandleOpenTerminal(w, r); });
  router.Handle("POST /api/clipboard/file", [this](ResponseWriter& w, Request& r) { HandleClipboardFile(w, r); });
}

std::vector<std::string> DesktopRoutes::RevealRoots() const {
  std::vector<std::string> roots;
  for (const std::string& d : {ws_.Workspace(), globalDir_, exeDir_})
    if (!d.empty()) roots.push_back(base::CleanPath(d));
  return roots;
}

std::optional<std::string> DesktopRoutes::ConfinedRequestPath(ResponseWriter& w, Request& r) {
  std::string path;
  int status = 400;
  auto v = ReadJSONBody(r, &status);
  auto f = v ? Fields::Of(*v) : base::Result<Fields>(std::unexpected(v.error()));
  if (!f || !f->Str("path", path) || path.empty()) {
    WriteError(w, 400, "path is required");
    return std::nullopt;
  }
  auto abs = base::AbsPath(path);
  if (!abs) {
    WriteError(w, 400, abs.error());
    return std::nullopt;
  }
  if (abs->find('\0') != std::string::npos || !PathAllowed(*abs, RevealRoots())) {
    WriteError(w, 403, kOutsideQuelt);
    return std::nullopt;
  }
  return *abs;
}

namespace {

// The download's body, {"filename": text, "content": text}, parsed as it
// arrives: the content goes to the file piece by piece and is never held.
// Like ReadJSONBody, a null body or key leaves the default, other keys are
// ignored, and whatever follows the first JSON value is not read.
class DownloadBodyHandler {
 public:
  static constexpr std::size_t max_array_size = -1;   // NOLINT(readability-identifier-naming): Boost.JSON's handler
  static constexpr std::size_t max_object_size = -1;  // NOLINT(readability-identifier-naming)
  static constexpr std::size_t max_string_size = -1;  // NOLINT(readability-identifier-naming)
  static constexpr std::size_t max_key_size = -1;     // NOLINT(readability-identifier-naming)

  // Why parsing stopped: a field of the wrong type (400), or the file
  // could not be had or written (500).
  int failStatus = 0;
  std::string failMessage;
  std::string filename;
  // The name once its value has been read (the content may come first).
  bool filenameDone = false;
  std::function<base::Status(std::string_view, bool first)> onContent;

  bool on_document_begin(boost::system::error_code&) { return true; }  // NOLINT(readability-identifier-naming)
  bool on_document_end(boost::system::error_code&) { return true; }    // NOLINT(readability-identifier-naming)
  bool on_object_begin(boost::system::error_code& ec) {  // NOLINT(readability-identifier-naming)
    if (depth_ > 0 && !NotString(ec)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {  // NOLINT(readability-identifier-naming)
    --depth_;
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {  // NOLINT(readability-identifier-naming)
    if (!NotString(ec)) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {  // NOLINT(readability-identifier-naming)
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {  // NOLINT(readability-identifier-naming)
    // Only two keys matter, both short: a longer one is neither.
    if (depth_ == 1 && key_.size() < 16) key_.append(s.data(), std::min<size_t>(s.size(), 16));
    return true;
  }
  bool on_key(json::string_view s, std::size_t n, boost::system::error_code& ec) {  // NOLINT(readability-identifier-naming)
    on_key_part(s, n, ec);
    if (depth_ == 1) {
      field_ = key_ == "filename" ? Field::Filename : key_ == "content" ? Field::Content : Field::None;
      key_.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code& ec) {  // NOLINT(readability-identifier-naming)
    return String(s, ec);
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code& ec) {  // NOLINT(readability-identifier-naming)
    bool ok = String(s, ec);
    if (depth_ == 1 && field_ == Field::Filename) filenameDone = true;
    inString_ = false;
    return ok;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }                       // NOLINT(readability-identifier-naming)
  bool on_int64(int64_t, json::string_view, boost::system::error_code& ec) { return NotString(ec); }       // NOLINT(readability-identifier-naming)
  bool on_uint64(uint64_t, json::string_view, boost::system::error_code& ec) { return NotString(ec); }     // NOLINT(readability-identifier-naming)
  bool on_double(double, json::string_view, boost::system::error_code& ec) { return NotString(ec); }       // NOLINT(readability-identifier-naming)
  bool on_bool(bool, boost::system::error_code& ec) { return NotString(ec); }                              // NOLINT(readability-identifier-naming)
  bool on_null(boost::system::error_code&) { return true; }                                                 // NOLINT(readability-identifier-naming)
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }                     // NOLINT(readability-identifier-naming)
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }                          // NOLINT(readability-identifier-naming)

 private:
  enum class Field { None, Filename, Content };

  bool Fail(boost::system::error_code& ec, int status, std::string message) {
    failStatus = status;
    failMessage = std::move(message);
    ec = json::error::exception;  // parsing ends here
    return false;
  }
  // A value other than a string, an object at the top or null: the body
  // must be an object (or null), and its two fields strings (or null).
  bool NotString(boost::system::error_code& ec) {
    if (depth_ == 0) return Fail(ec, 400, "json: cannot decode a non-object body into the request record");
    if (depth_ == 1 && field_ != Field::None)
      return Fail(ec, 400, fmt::format("json: field {} must be a string", field_ == Field::Content ? "content" : "filename"));
    return true;
  }
  bool String(json::string_view s, boost::system::error_code& ec) {
    if (depth_ == 0) return Fail(ec, 400, "json: cannot decode a non-object body into the request record");
    if (depth_ != 1 || field_ == Field::None) return true;
    bool first = !inString_;
    inString_ = true;
    if (field_ == Field::Filename) {
      if (first) filename.clear();
      filename.append(s.data(), s.size());
      return true;
    }
    if (auto st = onContent(std::string_view(s.data(), s.size()), first); !st) return Fail(ec, 500, st.error().Message());
    return true;
  }

  int depth_ = 0;
  bool inString_ = false;
  std::string key_;
  Field field_ = Field::None;
};

}  // namespace

void DesktopRoutes::HandleDownload(ResponseWriter& w, Request& r) {
  // The folder and the file are taken when the content begins, under the
  // name when it came first (as the page sends it).
  std::optional<DownloadFile> file;
  json::basic_parser<DownloadBodyHandler> parser(json::parse_options{});
  DownloadBodyHandler& h = parser.handler();
  h.onContent = [&](std::string_view piece, bool first) -> base::Status {
    if (!file) {
      auto d = DownloadsDir();
      if (!d) return std::unexpected(d.error());
      file.emplace(*d);
    }
    if (!file->IsOpen()) {
      auto name = h.filenameDone ? std::optional<std::string>(SanitizeName(h.filename)) : std::nullopt;
      if (auto st = file->Open(name); !st) return st;
    } else if (first) {
      if (auto st = file->Restart(); !st) return st;  // a repeated key: the last one counts
    }
    return file->Write(piece);
  };

  boost::system::error_code ec;
  std::string chunk;
  bool seen = false;  // anything but white space
  for (bool more = true; more && !parser.done();) {
    chunk.clear();
    if (auto st = r.ReadBody(1 << 20, chunk, &more); !st) return WriteError(w, 400, st.error());
    if (!seen) seen = chunk.find_first_not_of(" \t\r\n") != std::string::npos;
    parser.write_some(more, chunk.data(), chunk.size(), ec);
    if (ec) break;
    // Of the body only the name is held: it gets the limit of any body.
    if (h.filename.size() > kMaxJSONBody) return WriteError(w, 413, "request body too large");
  }
  if (!ec && !parser.done()) parser.write_some(false, "", 0, ec);
  if (h.failStatus) return WriteError(w, h.failStatus, h.failMessage);
  if (ec) return WriteError(w, 400, seen ? ec.message() : std::string("EOF"));

  if (!file) {
    auto d = DownloadsDir();
    if (!d) return WriteError(w, 500, d.error());
    file.emplace(*d);
  }
  int64_t bytes = static_cast<int64_t>(file->Bytes());
  auto path = file->Finish(SanitizeName(h.filename));
  if (!path) return WriteError(w, 500, path.error());
  WriteJSON(w, 200, json::object{{"path", *path}, {"bytes", bytes}});
}

void DesktopRoutes::HandleReveal(ResponseWriter& w, Request& r) {
  auto path = ConfinedRequestPath(w, r);
  if (!path) return;
  if (auto st = RevealInOS(*path); !st) return WriteError(w, 500, st.error());
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void DesktopRoutes::HandleOpenTerminal(ResponseWriter& w, Request& r) {
  auto path = ConfinedRequestPath(w, r);
  if (!path) return;
  if (auto st = OpenTerminalAt(*path); !st) return WriteError(w, 500, st.error());
  WriteJSON(w, 200, json::object{{"ok", true}});
}

void DesktopRoutes::HandleClipboardFile(ResponseWriter& w, Request& r) {
  auto path = ConfinedRequestPath(w, r);
  if (!path) return;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0)
    return WriteError(w, 404, base::FailErrno("stat " + *path, errno).error());
  if (auto s = CopyFileToClipboard(*path); !s) return WriteError(w, 500, s.error());
  WriteJSON(w, 200, json::object{{"ok", true}});
}

}  // namespace quelt::server
