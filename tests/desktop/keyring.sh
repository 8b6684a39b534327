#!/bin/bash
# quelt-desktop and quelt with a real Secret Service whose collection is
# locked: gnome-keyring-daemon on a private session bus, its unlock prompt
# (gcr-prompter) on the Xvfb display, answered with xdotool.
#   1. A first run (no vault yet) does not wait for the unlock prompt: the
#      window shows the page while the keyring asks for its password.
#      Escape dismisses the prompt: the server serves on, and no vault and
#      no new key are made.
#   2. A server with saved connections, asked for them while the keyring is
#      locked: after a dismissed prompt the answer says that the keyring was
#      not unlocked and advises no deletion, the vault is untouched, and
#      after unlocking in the prompt the connections are all there.
# The windows are saved as desktop-keyring-*.png in QUELT_SCREENSHOTS (or
# the build folder). Exit 77 (skipped) without the programs.
#   keyring.sh BINDIR SRCDIR
set -u
if [ "${1:-}" != inner ]; then
  bindir=$1 srcdir=$2
  for p in xvfb-run xwininfo xdotool dbus-run-session gnome-keyring-daemon secret-tool gdbus curl python3; do
    command -v $p >/dev/null || { echo "no $p"; exit 77; }
  done
  [ -x /usr/libexec/gcr-prompter ] || { echo "no gcr-prompter (gcr)"; exit 77; }
  [ -x "$bindir/quelt-desktop" ] && [ -x "$bindir/quelt" ] || { echo "no quelt-desktop or quelt"; exit 77; }
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  for a in first saved; do
    mkdir -p "$tmp/$a"
    cp "$bindir/quelt-desktop" "$bindir/quelt" "$tmp/$a/"
  done
  mkdir -p "$tmp/home/.config" "$tmp/home/.local/share" "$tmp/ws" "$tmp/fb" "$tmp/run"
  chmod 700 "$tmp/run"
  # WebKit's sandbox cannot start as root in a container.
  env -u DBUS_SESSION_BUS_ADDRESS -u QUELT_KEYRING -u APPIMAGE -u WAYLAND_DISPLAY \
    HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
    XDG_RUNTIME_DIR="$tmp/run" QUELT_WORKSPACE="$tmp/ws" GDK_BACKEND=x11 \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    xvfb-run -a -s "-screen 0 1600x1000x24 -fbdir $tmp/fb" \
    dbus-run-session -- bash "$0" inner "$tmp" "$srcdir" "${QUELT_SCREENSHOTS:-$bindir}"
  exit $?
fi

tmp=$2 srcdir=$3 shots=$4
pids=()
cleanup() {
  for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]+"${pids[@]}"}"; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; xwininfo -root -tree 2>/dev/null | grep -v "has no name" | head -20; exit 1; }
titles() { xwininfo -root -tree 2>/dev/null; }
# Waits (up to n half seconds) for a window of that exact title.
await_title() {
  local i
  for i in $(seq 1 "$2"); do
    titles | grep -qF "\"$1\"" && return 0
    sleep 0.5
  done
  return 1
}
shot() { sleep 0.5; python3 "$srcdir/screen_png.py" "$tmp/fb/Xvfb_screen0" "$shots/desktop-keyring-$1.png" || true; }
prompt='Unlock Login Keyring'
lock() {
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "[objectpath '/org/freedesktop/secrets/collection/login']" >/dev/null
}
# Starts quelt of that folder on a free port; sets url.
start_quelt() {
  : > "$tmp/$1.out"
  "$tmp/$1/quelt" -no-open -port 0 -dir "$tmp/ws" > "$tmp/$1.out" 2> "$tmp/$1.err" &
  qpid=$!
  pids+=("$qpid")
  url=
  local i
  for i in $(seq 1 240); do
    url=$(sed -n 's/.*ready on \(http:[^ ]*\).*/\1/p' "$tmp/$1.out")
    if [ -n "$url" ]; then url="${url%/}/"; return 0; fi
    sleep 0.25
  done
  cat "$tmp/$1.err"
  fail "quelt of $1 never became ready"
}
stop_quelt() { kill -TERM "$qpid"; wait "$qpid"; }

printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || fail "gnome-keyring-daemon did not start"

# A saved connection (with its password) in the vault, the key in the
# unlocked keyring.
start_quelt saved
curl -sf -X POST "${url}api/connections" \
  -d '{"name":"kept","host":"127.0.0.1","port":1,"database":"d","user":"u","password":"s3cret"}' > "$tmp/saved.json" ||
  fail "saving a connection: $(cat "$tmp/saved.json")"
stop_quelt
[ -s "$tmp/saved/.quelt/vault.json" ] || fail "no vault"
sum=$(sha256sum < "$tmp/saved/.quelt/vault.json")
lock || fail "cannot lock the collection"

echo "1. first run with the keyring locked"
"$tmp/first/quelt-desktop" > "$tmp/desktop.out" 2>&1 &
dpid=$!
pids+=("$dpid")
await_title "$prompt" 240 || fail "no unlock prompt"
# The window's title is the workspace's name once the page is there.
await_title "ws" 240 || fail "the page was not served while the keyring asks"
shot wait
xdotool key Escape
for i in $(seq 1 240); do
  titles | grep -qF "\"$prompt\"" || break
  sleep 0.5
done
! titles | grep -qF "\"$prompt\"" || fail "the prompt stayed"
shot dismissed
kill -0 "$dpid" || fail "the window went away"
[ -n "$(pgrep -P "$dpid" -x quelt)" ] || fail "the server stopped: $(cat "$tmp/desktop.out")"
titles | grep -qF '"ws"' || fail "the page went away"
[ ! -e "$tmp/first/.quelt/vault.json" ] || fail "a vault was made without the key"
kill -TERM "$dpid"
wait "$dpid"

echo "2. saved connections with the keyring locked"
start_quelt saved
curl -s "${url}api/connections" > "$tmp/answer1.json" &
cpid=$!
await_title "$prompt" 240 || fail "no unlock prompt for the connections"
xdotool key Escape
wait "$cpid"
echo "after Escape: $(cat "$tmp/answer1.json")"
grep -q "was not unlocked" "$tmp/answer1.json" || fail "the answer does not say that the keyring was not unlocked"
! grep -qi "delete" "$tmp/answer1.json" || fail "the answer advises a deletion"
[ "$(sha256sum < "$tmp/saved/.quelt/vault.json")" = "$sum" ] || fail "the vault changed"
curl -s "${url}api/connections" > "$tmp/answer2.json" &
cpid=$!
await_title "$prompt" 240 || fail "no unlock prompt on the retry"
sleep 0.5
xdotool type pw
xdotool key Return
wait "$cpid"
echo "after unlocking: $(cat "$tmp/answer2.json")"
python3 - "$tmp/answer2.json" <<'PY' || fail "the saved connection is not intact"
import json, sys
conns = json.load(open(sys.argv[1]))
kept = [c for c in conns if c.get("name") == "kept"]
assert len(kept) == 1 and kept[0]["hasPassword"] and kept[0]["database"] == "d", conns
PY
stop_quelt
[ "$(sha256sum < "$tmp/saved/.quelt/vault.json")" = "$sum" ] || fail "the vault changed"
echo ok
