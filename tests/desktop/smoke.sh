#!/bin/bash
# Runs quelt-desktop under Xvfb and checks that its window loads the page of
# its server child. Modes:
#   fake     a stand-in server that reports what the page saw (version
#            variable, desktop attribute, bridge functions) and the child's
#            arguments; the page's update request opens the shell's dialog
#   refused  the same page from [::1], which is not granted the bridge
#   restore  a saved geometry that the window must come back at
#   real     the built quelt, whose page sets the window title to the
#            workspace's name
#   nochild  no quelt beside the shell: the setup error
#   layout   the built quelt's page, passed through layout_quelt.py, which
#            measures the side bar's labels and a connection row's badge in
#            the window's WebKitGTK (layout.json), the editor's font and,
#            with the test cluster (QUELT_TEST_PG*), the grid's Ctrl+End and
#            in-cell editor on 1,000,000 rows; the window is saved as
#            desktop-layout.png in QUELT_SCREENSHOTS (or the build folder)
# Exit 77 (skipped) without Xvfb, xwininfo or the programs.
set -u
mode=$1 bindir=$2 srcdir=$3
desktop=$bindir/quelt-desktop
command -v xvfb-run >/dev/null || { echo "no xvfb-run"; exit 77; }
[ -x "$desktop" ] || { echo "no quelt-desktop"; exit 77; }
if [ "$mode" = nochild ]; then
  # Without quelt beside it the shell stops at once with the setup error.
  tmp=$(mktemp -d)
  cp "$desktop" "$tmp/quelt-desktop"
  out=$(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 HOME=$tmp QUELT_WORKSPACE= GDK_BACKEND=x11 \
    timeout 60 xvfb-run -a "$tmp/quelt-desktop" 2>&1 >/dev/null)
  rc=$?
  rm -rf "$tmp"
  echo "$out"
  [ $rc -ne 0 ] || { echo "FAIL: exit status 0"; exit 1; }
  case "$out" in "Failed to setup app: "*quelt*) echo ok; exit 0 ;; esac
  echo "FAIL: unexpected message"
  exit 1
fi
page=$mode
dialog_wait=0
case $mode in
  fake) dialog_wait=120 ;;
  refused) page=fake dialog_wait=10; export FAKE_QUELT_HOST=::1 ;;
  restore) page=fake ;;
  layout) page=real ;;
esac
command -v xwininfo >/dev/null || { echo "no xwininfo (x11-utils)"; exit 77; }
if [ "$page" = fake ]; then
  command -v python3 >/dev/null || { echo "no python3"; exit 77; }
else
  [ -x "$bindir/quelt" ] || { echo "no quelt"; exit 77; }
fi

tmp=$(mktemp -d) pid=
grid=
if [ "$mode" = layout ] && [ -n "${QUELT_TEST_PGHOST:-}" ]; then
  # The page's environment connection is the test cluster; the probe makes
  # this table, and the exit drops it.
  grid=quelt_layout_$$
  export PGHOST=$QUELT_TEST_PGHOST PGPORT=$QUELT_TEST_PGPORT PGUSER=$QUELT_TEST_PGUSER \
    PGDATABASE=$QUELT_TEST_PGDATABASE QUELT_LAYOUT_TABLE=$grid
fi
cleanup() {
  [ -n "$pid" ] && kill $pid 2>/dev/null
  sleep 0.5
  rm -rf "$tmp"
  [ -z "$grid" ] || psql -qX -c "drop table if exists $grid" >/dev/null 2>&1 || true
}
trap cleanup EXIT
mkdir -p "$tmp/app" "$tmp/home" "$tmp/smokews"
cp "$desktop" "$tmp/app/quelt-desktop"
if [ "$page" = fake ]; then
  cp "$srcdir/fake_quelt.py" "$tmp/app/quelt"
elif [ "$mode" = layout ]; then
  cp "$srcdir/layout_quelt.py" "$tmp/app/quelt"
  cp "$bindir/quelt" "$tmp/app/quelt.real"
  cp "$srcdir/../e2e/layout-probe.js" "$tmp/app/"
  # A discovered connection, so that the list shows a row with a badge.
  # Its file name is long, so that the source name has to give way in the
  # row's foot line.
  printf 'DATABASE_URL=postgres://app:secret@127.0.0.1:1/appdb\n' > "$tmp/smokews/.env.development.local"
else
  cp "$bindir/quelt" "$tmp/app/quelt"
fi
chmod +x "$tmp/app/quelt"
if [ "$mode" = restore ]; then
  mkdir -p "$tmp/app/.quelt"
  printf '{"%s": {"x": 130, "y": 90, "w": 1100, "h": 720, "maximized": false}, "/other": {"keep": 1}}' \
    "$tmp/smokews" > "$tmp/app/.quelt/windows.json"
fi

# WebKit's sandbox cannot start as root in a container.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
# The key file, not the Secret Service (which would prompt on this display).
export QUELT_KEYRING=file
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config QUELT_WORKSPACE=$tmp/smokews GDK_BACKEND=x11
unset APPIMAGE
mkdir -p "$tmp/fb"
xvfb-run -a -s "-screen 0 1920x1080x24 -fbdir $tmp/fb" bash -c '
  "$1" & dpid=$!
  echo $dpid > "$2/desktop-pid.txt"
  tries=240
  [ "$7" = layout ] && tries=720
  for i in $(seq 1 $tries); do
    if [ "$3" = real ] && [ "$7" = real ] && xwininfo -root -tree 2>/dev/null | grep -q "\"smokews\""; then break; fi
    if [ "$3" = fake ] && grep -q "stage=late" "$2/app/report.txt" 2>/dev/null; then break; fi
    if [ "$7" = layout ] && [ -s "$2/app/layout.json" ]; then break; fi
    sleep 0.5
  done
  if [ "$7" = layout ]; then
    sleep 1
    python3 "$5/screen_png.py" "$2/fb/Xvfb_screen0" "$6/desktop-layout.png"
  fi
  for i in $(seq 1 $4); do
    xwininfo -root -tree 2>/dev/null | grep -q "\"Check for updates\"" && break
    sleep 0.5
  done
  xwininfo -root -tree > "$2/windows.txt" 2>&1
  kill -TERM $dpid
  wait $dpid
  echo $? > "$2/desktop-rc.txt"
' _ "$tmp/app/quelt-desktop" "$tmp" "$page" "$dialog_wait" "$srcdir" "${QUELT_SCREENSHOTS:-$bindir}" "$mode" &
pid=$!
wait $pid

fail() { echo "FAIL: $*"; exit 1; }
rc=$(cat "$tmp/desktop-rc.txt" 2>/dev/null)
[ "$rc" = 0 ] || fail "quelt-desktop exited with '$rc'"
if [ "$page" = fake ]; then
  report=$(cat "$tmp/app/report.txt" 2>/dev/null) || fail "the page never loaded"
  echo "$report"
  echo "$report" | grep -q "stage=early&version=0.20.0&attr=.*&updates=function&drag=function" ||
    fail "the initialisation script did not run before the page"
  echo "$report" | grep -q "stage=late&version=0.20.0&attr=other&updates=function&drag=function" ||
    fail "the page-load script did not mark the page"
  printf -- '-no-open\n-port\n7433\n-port-fallback\n-watch-stdin\n-dir\n%s' "$tmp/smokews" > "$tmp/want-args.txt"
  cmp -s "$tmp/want-args.txt" "$tmp/app/child-args.txt" || fail "child arguments: $(cat "$tmp/app/child-args.txt")"
  grep -q "Smoke Page" "$tmp/windows.txt" || fail "the window title did not follow the page"
  if [ "$mode" = fake ]; then
    grep -q '"Check for updates"' "$tmp/windows.txt" || fail "the page's update request showed no dialog"
  elif [ "$mode" = refused ]; then
    ! grep -q '"Check for updates"' "$tmp/windows.txt" || fail "a page from [::1] reached the shell"
  fi
  child=$(cat "$tmp/app/child-pid.txt")
  # Alive means a status file that says anything but zombie, read once: a
  # zombie reaped between two looks must not count as alive.
  running() {
    local state
    state=$(grep '^State:' "/proc/$1/status" 2>/dev/null) || return 1
    case $state in *Z*) return 1 ;; esac
  }
  # Gone (or a zombie) soon after the shell's exit. A killed process can
  # take a while to finish exiting on a machine busy writing to disk, so
  # the wait is generous (60 s).
  for i in $(seq 1 240); do
    running "$child" || break
    sleep 0.25
  done
  if running "$child"; then
    ps -o pid,ppid,stat,wchan:32,etime,args -p "$child" || true
    fail "the server child outlived the shell"
  fi
else
  grep -q "\"smokews\"" "$tmp/windows.txt" || { cat "$tmp/windows.txt"; fail "the window never showed the server's page"; }
fi
if [ "$mode" = layout ]; then
  [ -s "$tmp/app/layout.json" ] || fail "the page never reported its layout"
  python3 - "$tmp/app/layout.json" "$grid" <<'PY' || fail "the page is laid out wrong in WebKitGTK"
import json, sys
r = json.load(open(sys.argv[1]))
print("font", json.dumps(r.get("font")))
print("grid", json.dumps(r.get("grid")))
print("log errors", r.get("logErrors"))
for t in r.get("tabs", []):
    print("side tab %-12s tab %s label %s" % (t["text"], t["tab"], t["label"]))
for f in r.get("feet", []):
    print("%-5s %-20s %s" % (f["kind"], f["text"], f["box"]))
for p in r["problems"]:
    print("problem:", p)
assert not r["problems"]
assert [t["text"].lower() for t in r["tabs"]][:3] == ["connections", "schema", "explorer"], r["tabs"]
assert r["font"]["loaded"], r["font"]
if sys.argv[2]:
    assert r["grid"]["end"]["rowCount"] == 1000000, r["grid"]
    assert r["grid"]["editor"]["typed"], r["grid"]
PY
fi
# The exit saved this workspace's geometry beside the executable.
grep -q "\"$tmp/smokews\": {" "$tmp/app/.quelt/windows.json" 2>/dev/null || fail "no geometry saved"
[ ! -e "$tmp/app/.quelt/.probe" ] || fail "probe file left behind"
if [ "$mode" = restore ]; then
  python3 - "$tmp/app/.quelt/windows.json" "$tmp/smokews" <<'PY' || fail "geometry not restored: $(cat "$tmp/app/.quelt/windows.json")"
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["/other"] == {"keep": 1}
assert doc[sys.argv[2]] == {"h": 720, "maximized": False, "w": 1100, "x": 130, "y": 90}, doc
PY
fi
echo "ok"
