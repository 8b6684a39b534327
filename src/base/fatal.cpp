/*
 * Ends the process on errors it cannot survive and masks secrets in text. Registered secrets sit
 * in one list behind one mutex; RedactSecrets first masks by shape (URI passwords, password=
 * pairs), then replaces each registered secret, and Fatal passes its message through it before
 * writing. CheckFailed prints its text as given and aborts.
 */
#include "base/fatal.h"

#include "base/check.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quelt::base {
namespace {

constexpr std::string_view kMask = "xxxxx";

std::mutex& SecretsLock() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& Secrets() {
  static std::vector<std::string> s;
  return s;
}

// The search resumes after the inserted mask; a secret such as "x" would otherwise match inside
// the mask for ever. An empty one would match everywhere, hence the early return.
void ReplaceAll(std::string& s, const std::string& what) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + kMask.size()))
    s.replace(pos, what.size(), kMask);
}

// "scheme://user:password@" -> "scheme://user:xxxxx@".
void MaskUserInfo(std::string& s) {
  for (size_t pos = s.find("://"); pos != std::string::npos; pos = s.find("://", pos + 3)) {
    size_t start = pos + 3;
    size_t end = s.find_first_of("/?# \t\n\"'", start);
    if (end == std::string::npos) end = s.size();
    size_t at = s.rfind('@', end);
    if (at == std::string::npos || at < start) continue;
    size_t colon = s.find(':', start);
    if (colon == std::string::npos || colon > at) continue;
    s.replace(colon + 1, at - colon - 1, kMask);
  }
}

// "password=value" (a conninfo pair) -> "password=xxxxx".
void MaskPasswordPairs(std::string& s) {
  static constexpr std::string_view kKey = "password=";
  for (size_t pos = s.find(kKey); pos != std::string::npos; pos = s.find(kKey, pos + kKey.size())) {
    size_t start = pos + kKey.size();
    size_t end = start;
    // A quoted value may hold spaces: it runs through its closing quote, or to the end of the text
    // without one.
    if (end < s.size() && s[end] == '\'') {
      end = s.find('\'', end + 1);
      end = end == std::string::npos ? s.size() : end + 1;
    } else {
      while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\n' && s[end] != '"' &&
             s[end] != '&')
        ++end;
    }
    if (end > start) s.replace(start, end - start, kMask);
  }
}

}  // namespace

void AddFatalSecret(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard lk(SecretsLock());
  Secrets().push_back(secret);
}

std::string RedactSecrets(std::string_view message) {
  std::string s(message);
  MaskUserInfo(s);
  MaskPasswordPairs(s);
  std::lock_guard lk(SecretsLock());
  for (const auto& secret : Secrets()) ReplaceAll(s, secret);
  return s;
}

void Fatal(std::string_view message) {
  std::string line = "quelt: " + RedactSecrets(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _Exit need not flush stdio buffers, so pending output is pushed out first.
  std::fflush(stdout);
  std::_Exit(1);
}

void CheckFailed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "quelt: internal error: %s at %s:%d\n", cond, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quelt::base
