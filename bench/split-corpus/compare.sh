#!/usr/bin/env bash
# compare.sh BENCH_SPLIT_CORPUS [SQL_DIR]: splits every script of SQL_DIR
# (PostgreSQL's regression SQL by default) as the native import does and as
# psql does, and counts the scripts split alike.
#
# Every script is first stripped of what only psql carries out (strip.py),
# then run by psql (-X, no ON_ERROR_STOP, a log file of the queries it sent)
# on a throwaway cluster, test_setup first and the rest in name order, in
# one database, so that most COPY ... FROM STDIN find their tables: psql
# reads a COPY's data only when the server takes the COPY, the import
# always (it stops at a COPY that fails). Scripts whose COPYs psql ran
# otherwise differ for that reason alone.
set -u
tool=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sql=$(readlink -f "${2:-$root/../shared/corpus/pg-regress/sql}")
work=$(mktemp -d /tmp/split-corpus.XXXXXX)
chmod 755 "$work"
. "$root/scripts/pg.sh"
pg_start "$work/pg" >/dev/null
trap 'pg_stop "$work/pg" >/dev/null 2>&1; rm -rf "$work"' EXIT
export PGHOST=127.0.0.1 PGPORT=$PG_PORT PGUSER=postgres
"$PG_BIN/psql" -X -q -c 'create database regression' postgres >/dev/null
mkdir -p "$work/s"
names=$(ls "$sql" | sed -n 's/\.sql$//p')
order=$( (echo "$names" | grep -x test_setup; echo "$names" | grep -vx test_setup) )
exact=0; refused=0; n=0
for f in $order; do
  python3 "$here/strip.py" "$sql/$f.sql" > "$work/s/$f.sql"
  (cd "$work/s" && PGOPTIONS='-c statement_timeout=20s' timeout 120 "$PG_BIN/psql" -X -q -L "$f.log" -o /dev/null \
    -d regression -f "$f.sql" >/dev/null 2>&1 </dev/null)
  "$tool" "$work/s/$f.sql" > "$work/s/$f.out" 2>/dev/null
  n=$((n + 1))
  verdict=$(python3 "$here/compare.py" "$work/s/$f.log" "$work/s/$f.out"); rc=$?
  case $rc in
    0) exact=$((exact + 1)) ;;
    2) refused=$((refused + 1)); echo "$f: $verdict" ;;
    *) echo "$f: $verdict" ;;
  esac
done
echo "$exact of $n scripts split exactly as psql splits them; $refused more but for statements the import refuses"
