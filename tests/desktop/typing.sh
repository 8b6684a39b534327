#!/bin/bash
# Types into quelt-desktop's window under Xvfb and CPU load at the two
# moments of its start where keys used to fall nowhere: while the window
# still waits for its server (blank or splash page), and once the app's shell
# stands but its editor is still loading (typing_quelt.py holds each moment
# until the keys are typed). Every key must reach the editor, in order, and
# so must the keys typed once it stands. Then, while the page is busy (its
# thread kept for 4 s), a click into the editor, Ctrl+A and a new line: the
# menu's Select All must act before the keys typed after it, so the new text
# replaces the old whole.
#   typing.sh BINDIR SRCDIR
# Exit 77 (skipped) without Xvfb, xdotool or the programs.
set -u
bindir=$1 srcdir=$2
command -v xvfb-run >/dev/null || { echo "no xvfb-run"; exit 77; }
command -v xdotool >/dev/null || { echo "no xdotool"; exit 77; }
[ -x "$bindir/quelt-desktop" ] && [ -x "$bindir/quelt" ] || { echo "no quelt-desktop or quelt"; exit 77; }

tmp=$(mktemp -d) pid=
cleanup() {
  [ -n "$pid" ] && kill $pid 2>/dev/null
  sleep 0.5
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/app" "$tmp/home" "$tmp/typews"
cp "$bindir/quelt-desktop" "$tmp/app/quelt-desktop"
cp "$srcdir/typing_quelt.py" "$tmp/app/quelt"
cp "$bindir/quelt" "$tmp/app/quelt.real"
chmod +x "$tmp/app/quelt"

export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 QUELT_KEYRING=file
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config QUELT_WORKSPACE=$tmp/typews GDK_BACKEND=x11
unset APPIMAGE
xvfb-run -a -s "-screen 0 1920x1080x24 -fbdir $tmp" bash -c '
  app=$1/app
  "$app/quelt-desktop" & dpid=$!
  # CPU load: one busy loop for each processor, for the whole run.
  loads=()
  for i in $(seq 1 $(nproc)); do (while :; do :; done) & loads+=($!); done
  stop() { kill ${loads[@]} 2>/dev/null; kill -TERM $dpid 2>/dev/null; wait $dpid; }
  typed() { [ "$(cat "$app/typed.txt" 2>/dev/null)" = "$1" ]; }
  # Up to 240 s for each wait.
  wid=
  for i in $(seq 1 480); do
    wid=$(xdotool search --onlyvisible --name "^Quelt$" 2>/dev/null | head -1)
    [ -n "$wid" ] && break
    sleep 0.5
  done
  [ -n "$wid" ] || { echo "FAIL: no window"; stop; exit 1; }
  # --sync: focus moves asynchronously; a key sent before it lands goes to
  # whichever window had it.
  timeout 60 xdotool windowfocus --sync "$wid" || xdotool windowfocus "$wid"
  # The server has not answered yet.
  xdotool type --delay 30 "selectt"
  xdotool key BackSpace
  xdotool type --delay 30 " 42"
  touch "$app/go-page"
  for i in $(seq 1 480); do [ -e "$app/editor-asked" ] && break; sleep 0.5; done
  [ -e "$app/editor-asked" ] || { echo "FAIL: the page never asked for its editor"; stop; exit 1; }
  # The shell stands; the editor waits for its code.
  xdotool type --delay 30 " as keys"
  touch "$app/go-editor"
  for i in $(seq 1 480); do typed "select 42 as keys" && break; sleep 0.5; done
  echo "early keys: $(cat "$app/typed.txt" 2>/dev/null)"
  typed "select 42 as keys" || { echo "FAIL: keys typed during the start were lost or reordered"; stop; exit 1; }
  # And keys typed into the standing editor follow them.
  xdotool type --delay 30 " -- ok"
  for i in $(seq 1 480); do typed "select 42 as keys -- ok" && break; sleep 0.5; done
  echo "later keys: $(cat "$app/typed.txt" 2>/dev/null)"
  typed "select 42 as keys -- ok" || { echo "FAIL: keys typed into the editor were lost"; stop; exit 1; }
  # A busy page: Select All (the menu'"'"'s Ctrl+A) and the keys after it wait
  # for it, in the order typed.
  touch "$app/make-busy"
  for i in $(seq 1 480); do [ -e "$app/busy-started" ] && break; sleep 0.25; done
  [ -e "$app/busy-started" ] || { echo "FAIL: the page never became busy"; stop; exit 1; }
  # A click into the editor first (its text area, right of the line), as a
  # user does.
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove $((X + WIDTH * 6 / 10)) $((Y + HEIGHT * 3 / 10)) click 1
  xdotool key ctrl+a
  xdotool type --delay 30 "select 7 as after_busy"
  for i in $(seq 1 480); do typed "select 7 as after_busy" && break; sleep 0.5; done
  echo "after a busy page: $(cat "$app/typed.txt" 2>/dev/null)"
  python3 "$2/screen_png.py" "$1/Xvfb_screen0" "$3/desktop-typing.png" >/dev/null 2>&1
  typed "select 7 as after_busy" || { echo "FAIL: Select All and the keys after it, typed while the page was busy, were reordered or lost"; stop; exit 1; }
  stop
  echo ok
' _ "$tmp" "$srcdir" "${QUELT_SCREENSHOTS:-$bindir}" &
pid=$!
wait $pid
rc=$?
pid=
exit $rc
