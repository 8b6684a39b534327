// Errors travel as values: a lower-case message, an optional cause, and an
// optional sentinel for the few errors that callers compare by identity.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quelt::base {

// A fixed error value compared by identity ("connection not found").
// Define one per package as `inline const base::Sentinel kFoo{"text"};`.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error that is the sentinel itself.
  static Error Of(const Sentinel& s) {
    Error e(s.text);
    e.kind_ = &s;
    return e;
  }
  // "context: cause", keeping the cause's identity for Is().
  static Error Wrap(std::string_view context, const Error& cause) {
    Error e(fmt::format("{}: {}", context, cause.message_));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  // An error that carries a sentinel but reads differently.
  static Error WithKind(const Sentinel& s, std::string message) {
    Error e(std::move(message));
    e.kind_ = &s;
    return e;
  }

  const std::string& Message() const { return message_; }
  const char* What() const { return message_.c_str(); }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain is the sentinel.
  bool Is(const Sentinel& s) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->kind_ == &s) return true;
    return false;
  }

 private:
  std::string message_;
  const Sentinel* kind_ = nullptr;
  std::shared_ptr<Error> cause_;
};

// The kind of an error that refuses work because a bound on what the
// process holds (database connections, terminals) is reached: the HTTP
// layer answers it 429, its message saying what is held and how to free it.
inline const Sentinel kErrLimitReached{"limit reached"};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error::Of(s)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// "context: cause" as an unexpected value.
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(context, cause));
}

// An errno failure: "context: strerror".
std::unexpected<Error> FailErrno(std::string_view context, int err);

}  // namespace quelt::base
