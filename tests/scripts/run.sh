#!/bin/bash
# Two ./scripts/run at once from one clone, on the sample cluster they share:
# each answers queries on its sample database while the other starts and
# stops, a SIGTERM to a script ends its quelt, and the cluster stops with
# the last run. Then each way of stopping a lone run (Ctrl+C to its process
# group, SIGTERM, the terminal's hang-up to its group, a SIGKILL of the
# script alone) ends its quelt through quelt's own shutdown: the last
# query's history entry is kept, the cluster is stopped and no run file is
# left. The quelt under test is QUELT (nothing is built); the cluster lives
# in a temporary folder.
#   run.sh QUELT SRCDIR
set -u
# Job control: every run is a process group of its own, as a job started
# from an interactive shell is, and its SIGINT is not ignored.
set -m
quelt=$1 src=$2
[ -x "$quelt" ] || { echo "no quelt"; exit 77; }
[ -x /usr/lib/postgresql/15/bin/initdb ] || { echo "no PostgreSQL 15"; exit 77; }
command -v curl >/dev/null || { echo "no curl"; exit 77; }

tmp=$(mktemp -d)
chmod 755 "$tmp"  # the postgres account reaches its cluster inside it (as root)
scripts=()
cleanup() {
  for p in "${scripts[@]+"${scripts[@]}"}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${scripts[@]+"${scripts[@]}"}"; do wait "$p" 2>/dev/null; done
  . "$src/scripts/pg.sh"
  pg_stop "$tmp/pg"
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$tmp"/*.out; do echo "== $f"; tail -20 "$f"; done
  exit 1
}
# A copy beside its own .quelt folder, so that the runs' history stays here.
mkdir -p "$tmp/app" "$tmp/home"
cp "$quelt" "$tmp/app/quelt"
export QUELT_RUN_BIN="$tmp/app/quelt" QUELT_SAMPLE_PGDIR="$tmp/pg" QUELT_KEYRING=file HOME="$tmp/home"
unset PGHOST PGPORT PGDATABASE PGUSER PGPASSWORD XDG_CONFIG_HOME

# Starts a run; sets pid (the script's).
launch_run() {
  local name=$1
  shift
  (cd "$tmp" && exec "$src/scripts/run" -no-open -port 0 "$@" < /dev/null > "$tmp/$name.out" 2>&1) &
  pid=$!
  scripts+=("$pid")
}
# Waits for the run of that name and pid to be ready; sets url.
await_ready() {
  local name=$1 pid=$2 i
  url=
  # The first run creates the sample database (a million rows): generous.
  for i in $(seq 1 1200); do
    url=$(sed -n 's/.*ready on \(http:[^ ]*\).*/\1/p' "$tmp/$name.out")
    [ -n "$url" ] && break
    kill -0 "$pid" 2>/dev/null || fail "run $name ended"
    sleep 0.25
  done
  [ -n "$url" ] || fail "run $name never became ready"
  url="${url%/}/"
}
start_run() { launch_run "$@"; await_ready "$1" "$pid"; }
# The sample database answers through that quelt.
check_query() {
  local u=$1 sid out
  local sql=${2:-select count(*) from events} want=${3:-1000000}
  sid=$(curl -sf -X POST "${u}api/sessions" -d '{"connectionId":"env","owner":"tab","label":"t"}' |
    sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')
  [ -n "$sid" ] || fail "no session at $u"
  out=$(curl -sf -X POST "${u}api/sessions/$sid/query" -d "{\"sql\":\"$sql\"}")
  echo "$out" | grep -q "\"$want\"" || fail "no answer from the sample database at $u: $out"
  curl -sf -X DELETE "${u}api/sessions/$sid" >/dev/null
}
# The quelt child of a script.
child_of() {
  local c
  for c in $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    [ "$(cat "/proc/$c/comm" 2>/dev/null)" = quelt ] && { echo "$c"; return; }
  done
}
# Waits (generously) for a process to end.
await_end() {
  local i
  for i in $(seq 1 400); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.25
  done
  return 1
}

# -help prints the usages and installs, builds and starts nothing (the
# build tools here only say they were called).
mkdir -p "$tmp/fakebin"
for t in cmake apt-get sudo npm; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/called"\n' "$t" "$tmp" > "$tmp/fakebin/$t"
  chmod +x "$tmp/fakebin/$t"
done
for bin in "" "$QUELT_RUN_BIN"; do
  out=$(QUELT_RUN_BIN="$bin" PATH="$tmp/fakebin:$PATH" "$src/scripts/run" --help 2>&1) || fail "run --help failed: $out"
  echo "$out" | grep -q '^Usage: ./scripts/run' || fail "no usage from run --help: $out"
  if [ -n "$bin" ]; then echo "$out" | grep -q '^Usage: quelt' || fail "no quelt usage from run --help: $out"; fi
done
[ ! -e "$tmp/called" ] || fail "run --help ran $(cat "$tmp/called")"
[ ! -e "$tmp/pg" ] || fail "run --help made the sample cluster"

# Both at once: one makes the cluster and its sample database, the other
# waits for it and uses the same.
launch_run a
pid_a=$pid
launch_run b
pid_b=$pid
await_ready a "$pid_a"
url_a=$url
await_ready b "$pid_b"
url_b=$url
check_query "$url_a"
check_query "$url_b"
[ "$(grep -c "creating the sample database" "$tmp/a.out" "$tmp/b.out" | awk -F: '{n += $2} END {print n}')" = 1 ] ||
  fail "the sample database was not made once"

# A SIGTERM to b's script ends its quelt; a's database stays up.
quelt_b=$(child_of "$pid_b")
[ -n "$quelt_b" ] || fail "no quelt under run b"
kill -TERM "$pid_b"
await_end "$pid_b" || fail "run b did not end"
await_end "$quelt_b" || fail "run b's quelt outlived its script"
check_query "$url_a"

# b again, while a goes on.
start_run b2
url_b=$url pid_b=$pid
check_query "$url_b"
check_query "$url_a"
quelt_a=$(child_of "$pid_a")
kill -TERM "$pid_a"
await_end "$pid_a" || fail "run a did not end"
await_end "$quelt_a" || fail "run a's quelt outlived its script"
check_query "$url_b"

# The last run takes the cluster down with it.
kill -TERM "$pid_b"
await_end "$pid_b" || fail "run b2 did not end"
for i in $(seq 1 200); do
  [ -f "$tmp/pg/data/postmaster.pid" ] || break
  sleep 0.25
done
[ ! -f "$tmp/pg/data/postmaster.pid" ] || fail "the sample cluster outlived the last run"

# Waits (generously) for the cluster to stop and the run files to go.
await_cluster_down() {
  local i
  for i in $(seq 1 400); do
    [ -f "$tmp/pg/data/postmaster.pid" ] || [ -n "$(ls "$tmp/pg.runs" | grep '^[0-9]')" ] || return 0
    sleep 0.25
  done
  return 1
}

# Each way of stopping a lone run. A run's group is its script's process id.
for how in INT:group TERM:script HUP:group KILL:script; do
  sig=${how%:*} whom=${how#*:}
  start_run "stop-$sig"
  quelt_pid=$(child_of "$pid")
  [ -n "$quelt_pid" ] || fail "no quelt under run stop-$sig"
  # The last query before the stop; its history entry must survive it.
  check_query "$url" "select 'last before $sig'" "last before $sig"
  if [ "$whom" = group ]; then kill "-$sig" -- "-$pid"; else kill "-$sig" "$pid"; fi
  await_end "$pid" || fail "run stop-$sig did not end"
  await_end "$quelt_pid" || fail "quelt outlived its run after SIG$sig"
  grep -q "shutting down" "$tmp/stop-$sig.out" || fail "quelt did not shut down in order after SIG$sig"
  grep -q "last before $sig" "$tmp/app/.quelt/history.json" ||
    fail "the last query's history entry was lost after SIG$sig"
  await_cluster_down || fail "after SIG$sig: cluster $(ls "$tmp/pg/data/postmaster.pid" 2>&1), run files: $(ls "$tmp/pg.runs")"
done

# The cluster keeps its port when the last run's connections are only in
# TIME-WAIT there (a connection the server closed first leaves one), so a
# connection saved from the sample keeps working.
start_run tw
port=$(cat "$tmp/pg.runs/port")
psql -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -c "select pg_sleep(600)" >/dev/null 2>&1 &
sleeper=$!
for i in $(seq 1 200); do
  n=$(psql -X -qtA -h 127.0.0.1 -p "$port" -U postgres -d postgres -c \
    "select pg_terminate_backend(pid) from pg_stat_activity where query = 'select pg_sleep(600)'" | grep -c t)
  [ "$n" -ge 1 ] && break
  sleep 0.1
done
wait "$sleeper"
kill -TERM "$pid"
await_end "$pid" || fail "run tw did not end"
await_cluster_down || fail "the cluster outlived run tw"
python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null &&
  fail "no TIME-WAIT on the sample port: the case is not what it means to be"
start_run tw2
[ "$(cat "$tmp/pg.runs/port")" = "$port" ] || fail "the sample cluster moved from port $port to $(cat "$tmp/pg.runs/port")"
check_query "$url"
pid_tw2=$pid

# Given connection input, the script starts no cluster and its quelt ends
# the same orderly way when the terminal hangs up.
start_run direct "postgres://postgres@127.0.0.1:$port/sample"
quelt_pid=$(child_of "$pid")
check_query "$url" "select 'last before the hang-up'" "last before the hang-up"
kill -HUP -- "-$pid"
await_end "$pid" || fail "run direct did not end"
await_end "$quelt_pid" || fail "quelt outlived its run after SIGHUP"
grep -q "shutting down" "$tmp/direct.out" || fail "quelt did not shut down in order after SIGHUP"
grep -q "last before the hang-up" "$tmp/app/.quelt/history.json" || fail "the history entry was lost"

kill -TERM "$pid_tw2"
await_end "$pid_tw2" || fail "run tw2 did not end"
echo ok
