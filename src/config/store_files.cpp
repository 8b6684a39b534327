#include "config/store_files.h"

#include <cerrno>

#include "base/files.h"
#include "base/jsonfmt.h"

namespace quelt::config::storefiles {
namespace json = boost::json;

base::Result<std::optional<json::value>> ReadJSON(const std::string& path) {
  int err = 0;
  auto text = base::ReadFile(path, &err);
  if (!text) {
    if (err == ENOENT) return std::optional<json::value>();
    return std::unexpected(text.error());
  }
  if (text->empty()) return std::optional<json::value>();
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec) return base::Failf("{}: {}", path, ec.message());
  return std::optional<json::value>(std::move(v));
}

base::Status WriteJSON(const std::string& path, const json::value& v) {
  return base::WriteFileAtomic(path, base::FormatJSON(v, {.indent = 2}), 0600);
}

}  // namespace quelt::config::storefiles
