// Typed reading of the service's JSON replies, shared by the package's
// files; not part of the package's surface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"

namespace quelt::cloud {

// Members of one JSON object. An absent member or null leaves the target
// as it is; a member of another JSON type is an error naming it.
class Reader {
 public:
  Reader(const boost::json::value& v, std::string where);
  bool Ok() const { return obj_ != nullptr; }
  base::Error Error() const;  // the "not an object" error
  base::Status Str(std::string_view key, std::string& out) const;
  base::Status Int(std::string_view key, int64_t& out) const;
  base::Status Int(std::string_view key, int& out) const;
  base::Status StrList(std::string_view key, std::vector<std::string>& out) const;
  const boost::json::object* Object() const { return obj_; }

 private:
  base::Error TypeError(std::string_view key, const char* want) const;
  const boost::json::object* obj_ = nullptr;
  std::string where_;
};

}  // namespace quelt::cloud
