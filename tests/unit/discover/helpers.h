// Shared helpers of the discovery tests: a workspace in a temporary
// directory, map-backed lookups, and a compact text form of candidates and
// YAML trees so that tables of expected results stay readable.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/formats.h"
#include "discover/scan.h"
#include "support/support.h"

namespace quelt::discover::testing {

inline Lookup MapLookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// "id | source | eco | host:port/db user=... pw=... ssl=... | warnings; ..."
inline std::string Describe(const Candidate& c) {
  std::string s = c.ID + " | " + c.Source + " | " + c.Ecosystem + " | " + c.Conn.Host + ":" +
                  std::to_string(c.Conn.Port) + "/" + c.Conn.Database + " user=" + c.Conn.User;
  if (!c.Conn.Password.empty()) s += " pw=" + c.Conn.Password;
  if (!c.Conn.SSLMode.empty()) s += " ssl=" + c.Conn.SSLMode;
  if (!c.Conn.SSLRootCert.empty()) s += " root=" + c.Conn.SSLRootCert;
  if (!c.Conn.SSLCert.empty()) s += " cert=" + c.Conn.SSLCert;
  if (!c.Conn.SSLKey.empty()) s += " key=" + c.Conn.SSLKey;
  s += " |";
  for (size_t i = 0; i < c.Warnings.size(); ++i) s += (i ? "; " : " ") + c.Warnings[i];
  return s;
}

inline std::vector<std::string> DescribeAll(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(Describe(c));
  return out;
}

inline std::vector<std::string> IDs(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.ID);
  return out;
}

// Text form of a YAML tree: texts in double quotes, {k: v, ...} in key
// order, [a, b].
inline std::string Dump(const YNode& n) {
  if (n.IsText()) return "\"" + n.text + "\"";
  std::string s;
  if (n.IsList()) {
    s = "[";
    for (size_t i = 0; i < n.list.size(); ++i) s += (i ? ", " : "") + Dump(*n.list[i]);
    return s + "]";
  }
  s = "{";
  bool first = true;
  for (const auto& [k, v] : n.map) {
    s += (first ? "" : ", ") + k + ": " + Dump(*v);
    first = false;
  }
  return s + "}";
}

// A workspace directory with files written by the test.
class Workspace {
 public:
  const std::string& root() const { return dir_.path(); }
  std::string path(const std::string& rel) const { return dir_ / rel; }
  void Write(const std::string& rel, const std::string& text) const {
    quelt::testing::WriteText(dir_ / rel, text);
  }

  // Runs one reader on a file of this workspace, as the driver would, with
  // the env chain of the root's .env files.
  std::vector<Candidate> Read(const std::string& rel, SourceKind kind, const Lookup& lookup = {}) const {
    ScanCtx ctx;
    ctx.root = root();
    ctx.lookup = lookup;
    ctx.envChain = BuildEnvChain(root(), CollectSources(root(), {}), lookup);
    return ParseSource(ctx, rel, kind, 0);
  }
  // The same, writing the file first.
  std::vector<Candidate> ReadText(const std::string& rel, SourceKind kind, const std::string& text,
                                  const Lookup& lookup = {}) const {
    Write(rel, text);
    return Read(rel, kind, lookup);
  }

 private:
  quelt::testing::TempDir dir_;
};

}  // namespace quelt::discover::testing
