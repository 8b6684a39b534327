// The requests in progress and their cancellation by notifications/cancelled.
#include <functional>
#include <string>
#include <vector>

#include "mcp/jsonraw.h"
#include "mcp/server.h"

namespace quelt::mcp {
namespace {

using rawjson::Kind;

// What makes two ids the same request: a string by its decoded value (the
// client may escape it differently in the notification), anything else by
// its compact text. "" for no id.
std::string IdKey(std::string_view raw) {
  auto kind = rawjson::Validate(raw);
  if (!kind || *kind == Kind::Null) return "";
  if (*kind == Kind::String) return "s" + rawjson::DecodeString(rawjson::Compact(raw));
  return "v" + rawjson::Compact(raw);
}

}  // namespace

InFlight::Call InFlight::Start(const base::Context& parent,
                               const std::optional<std::string>& rawId) {
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  uint64_t token = 0;
  bool ended = false;
  {
    std::lock_guard lk(mu_);
    token = ++next_;
    ended = ended_;
    calls_[token] = Entry{rawId ? IdKey(*rawId) : std::string(), cancel, false, ended};
  }
  // A request of a session that ended meanwhile never runs.
  if (ended) cancel();
  return Call{ctx, token};
}

void InFlight::EndAll() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    for (auto& [token, e] : calls_) {
      e.ended = true;
      cancels.push_back(e.cancel);
    }
  }
  for (const auto& c : cancels) c();
}

bool InFlight::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

size_t InFlight::Running() const {
  std::lock_guard lk(mu_);
  return calls_.size();
}

InFlight::Cut InFlight::End(uint64_t token) {
  Entry e;
  {
    std::lock_guard lk(mu_);
    auto it = calls_.find(token);
    if (it == calls_.end()) return {};
    e = std::move(it->second);
    calls_.erase(it);
  }
  e.cancel();  // releases the child context
  return Cut{e.cancelled, e.ended};
}

bool InFlight::CancelledByClient(uint64_t token) {
  std::lock_guard lk(mu_);
  auto it = calls_.find(token);
  return it != calls_.end() && it->second.cancelled;
}

void InFlight::Cancel(std::string_view rawId) {
  std::string key = IdKey(rawId);
  if (key.empty()) return;
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lk(mu_);
    for (auto& [token, e] : calls_) {
      if (e.id != key || e.cancelled) continue;
      e.cancelled = true;
      cancels.push_back(e.cancel);
    }
  }
  // Outside the lock: cancelling runs the context's callbacks.
  for (const auto& c : cancels) c();
}

void InFlight::CancelFromParams(const std::optional<std::string>& params) {
  if (!params) return;
  auto members = rawjson::Members(*params);
  if (!members) return;
  std::optional<std::string_view> id;
  for (const auto& m : *members)
    if (m.key == "requestId") id = m.value;
  if (id) Cancel(*id);
}

}  // namespace quelt::mcp
