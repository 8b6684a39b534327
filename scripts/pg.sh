# Throwaway PostgreSQL 15 clusters for tests, benchmarks and ./scripts/run.
# Source this file; it defines pg_start DIR and pg_stop DIR.
# PostgreSQL refuses to run as root, so as root the cluster runs as the
# `postgres` account in a directory that account owns.

PG_BIN=/usr/lib/postgresql/15/bin

pg_free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

_pg_as() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# pg_start DIR [PORT]: initialises DIR/data when needed and starts the server
# on 127.0.0.1:PORT with its socket in DIR/sock. Sets PG_PORT and PG_DIR.
# PG_MAX_CONNECTIONS, when set, overrides max_connections for this start.
pg_start() {
  local dir="$1" port="${2:-}"
  [ -n "$port" ] || port="$(pg_free_port)"
  mkdir -p "$dir"
  if [ "$(id -u)" = 0 ]; then chown postgres:postgres "$dir"; fi
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    _pg_as mkdir -p "$dir/data" "$dir/sock"
    _pg_as "$PG_BIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
      cat "$dir/initdb.log" >&2; return 1; }
    cat >>"$dir/data/postgresql.conf" <<CONF
fsync = off
synchronous_commit = off
full_page_writes = off
shared_preload_libraries = 'pg_stat_statements'
max_connections = 200
CONF
  fi
  _pg_as mkdir -p "$dir/sock"
  local extra=""
  [ -z "${PG_MAX_CONNECTIONS:-}" ] || extra=" -c max_connections=$PG_MAX_CONNECTIONS"
  _pg_as "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir/sock -c listen_addresses=127.0.0.1$extra" start >/dev/null || {
    cat "$dir/server.log" >&2; return 1; }
  PG_PORT="$port"
  PG_DIR="$dir"
}

pg_stop() {
  local dir="$1"
  [ -f "$dir/data/postmaster.pid" ] || return 0
  _pg_as "$PG_BIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
}
