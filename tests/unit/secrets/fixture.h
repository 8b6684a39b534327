// Shared by the secrets tests: a private HOME and configuration directory,
// environment variables restored afterwards, and a fake secret-tool.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/support.h"

namespace quelt::testing {

// Sets variables for one test and puts the old values back.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void Set(const std::string& k, const std::optional<std::string>& v) {
    if (!saved_.contains(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A secret-tool stand-in: answers the availability probe as told by
// FAKE_PROBE_STATUS ("kill" dies by a signal) and FAKE_PROBE_ERR; keeps the
// vault item in $FAKE_ST_DIR/item; FAKE_LOOKUP_ERR makes lookups fail the way
// the real tool does (status 1 and a message); FAKE_STORE_ERR makes stores
// fail; FAKE_STORE_DISCARD accepts a store and keeps nothing;
// FAKE_LOOKUP_SLEEP makes lookups of the vault item answer that many seconds
// late (a prompt on the screen); FAKE_LOOKUP_GATE makes every lookup, the
// probe's too, wait until that file exists (a prompt the test answers);
// FAKE_LOCKED keeps the item's collection locked: lookups exit 1 silently,
// as after a dismissed unlock prompt, and searches list the item without
// its secret; FAKE_SEARCH_ERR makes searches fail. Every call is logged to
// $FAKE_ST_DIR/calls.
inline const char* kFakeSecretTool = R"SH(#!/bin/sh
d="$FAKE_ST_DIR"
echo "$*" >> "$d/calls"
cmd="$1"; shift
if [ "$cmd" = lookup ] && [ -n "$FAKE_LOOKUP_GATE" ]; then
  while [ ! -e "$FAKE_LOOKUP_GATE" ]; do /bin/sleep 0.05; done
fi
if [ "$cmd" = lookup ]; then
  if [ "$4" = availability-probe ]; then
    [ -n "$FAKE_PROBE_ERR" ] && echo "$FAKE_PROBE_ERR" >&2
    [ "$FAKE_PROBE_STATUS" = kill ] && kill -9 $$
    exit "${FAKE_PROBE_STATUS:-1}"
  fi
  [ -n "$FAKE_LOOKUP_SLEEP" ] && sleep "$FAKE_LOOKUP_SLEEP"
  if [ -n "$FAKE_LOOKUP_ERR" ]; then echo "$FAKE_LOOKUP_ERR" >&2; exit 1; fi
  if [ -f "$d/item" ] && [ -z "$FAKE_LOCKED" ]; then /bin/cat "$d/item"; exit 0; fi
  exit 1
fi
if [ "$cmd" = search ]; then
  if [ -n "$FAKE_SEARCH_ERR" ]; then echo "$FAKE_SEARCH_ERR" >&2; exit 1; fi
  [ -f "$d/item" ] || exit 0
  echo "[/org/freedesktop/secrets/collection/login/1]"
  echo "label = Quelt vault key"
  if [ -n "$FAKE_LOCKED" ]; then
    echo "secret-tool: Cannot get secret of a locked object" >&2
  else
    echo "secret = $(/bin/cat "$d/item")"
  fi
  echo "attribute.key = vault"
  exit 0
fi
if [ "$cmd" = store ]; then
  if [ -n "$FAKE_STORE_ERR" ]; then echo "$FAKE_STORE_ERR" >&2; exit 1; fi
  if [ -n "$FAKE_STORE_DISCARD" ]; then /bin/cat >/dev/null; exit 0; fi
  /bin/cat > "$d/item"; exit 0
fi
exit 2
)SH";

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", tmp.path());
    env.Set("XDG_CONFIG_HOME", tmp / "config");
    env.Set("QUELT_KEYRING", std::nullopt);
    env.Set("FAKE_ST_DIR", tmp.path());
    for (const char* k : {"FAKE_PROBE_STATUS", "FAKE_PROBE_ERR", "FAKE_LOOKUP_ERR",
                          "FAKE_STORE_ERR", "FAKE_STORE_DISCARD", "FAKE_LOOKUP_SLEEP", "FAKE_LOOKUP_GATE",
                          "FAKE_LOCKED", "FAKE_SEARCH_ERR"})
      env.Set(k, std::nullopt);
    // Only our own programs on PATH, so the machine's secret-tool is never run.
    WriteText(tmp / "bin/.keep", "");
    env.Set("PATH", tmp / "bin");
  }
  void InstallFakeSecretTool() { WriteText(tmp / "bin/secret-tool", kFakeSecretTool, 0755); }
  std::string KeyFilePath() const { return tmp / "config/quelt/vault.key"; }
  std::string Calls() const { return ReadText(tmp / "calls"); }

  TempDir tmp;
  EnvGuard env;
};

}  // namespace quelt::testing
