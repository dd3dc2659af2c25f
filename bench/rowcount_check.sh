#!/usr/bin/env bash
# "Check Master and Slave" over 300 tables against one `mariadb` session on each server running
# the same 300 count statements from a file. Prints both times and the ratio (ours / peer).
# Usage: bench/rowcount_check.sh [BUILD_DIR]   (the build must hold platform/db's library)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$here/build}}"
tables="${TABLES:-300}"
rows="${ROWS:-2000}"
runs="${RUNS:-5}"
. "$here/scripts/servers.sh"
ORV_SERVERS_DIR="$(mktemp -d "${TMPDIR:-/tmp}/orv-bench.XXXXXX")"
chmod 700 "$ORV_SERVERS_DIR"
trap 'orv_stop_servers; rm -rf "$ORV_SERVERS_DIR"' EXIT

bin="$ORV_SERVERS_DIR/rowcount_bench"
cmake --build "$build" --target bench_rowcount >/dev/null
cp "$build/bench/bench_rowcount" "$bin"

orv_start_server source 127.0.0.1 auto; p1="$ORV_SERVER_PORT"
orv_start_server destination 127.0.0.1 auto; p2="$ORV_SERVER_PORT"
pw="bench-$RANDOM$RANDOM"
setup="CREATE USER 'bench'@'%' IDENTIFIED BY '$pw'; GRANT ALL ON *.* TO 'bench'@'%'; CREATE DATABASE bench;"
orv_sql source "$setup"
orv_sql destination "$setup"
ddl="$ORV_SERVERS_DIR/ddl.sql"
counts="$ORV_SERVERS_DIR/counts.sql"
: >"$ddl"; : >"$counts"
echo "CREATE TABLE seq (n int primary key) ENGINE=InnoDB; INSERT INTO seq SELECT seq FROM seq_1_to_$rows;" >>"$ddl"
for i in $(seq 1 "$tables"); do
  echo "CREATE TABLE t_$i (n int primary key, v varchar(20)) ENGINE=InnoDB; INSERT INTO t_$i SELECT n, 'x' FROM seq;" >>"$ddl"
  echo "select count(*)as cc from \`t_$i\` ;" >>"$counts"
done
echo "DROP TABLE seq;" >>"$ddl"
for s in source destination; do mariadb --no-defaults -S "$ORV_SERVERS_DIR/$s/sock" -u "$ORV_SERVER_ADMIN" bench <"$ddl"; done

peer_once() {
  local t0 t1
  t0=$(date +%s%N)
  mariadb --no-defaults --batch --protocol=TCP -h 127.0.0.1 -P "$p1" -u bench --password="$pw" bench <"$counts" >/dev/null
  mariadb --no-defaults --batch --protocol=TCP -h 127.0.0.1 -P "$p2" -u bench --password="$pw" bench <"$counts" >/dev/null
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 ))
}
peer_once >/dev/null; "$bin" 127.0.0.1 "$p1" 127.0.0.1 "$p2" bench "$pw" bench 1 >/dev/null  # warm the caches
best=""
for _ in $(seq 1 "$runs"); do
  us=$(peer_once)
  if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
done
peer_ms=$(awk -v u="$best" 'BEGIN{printf "%.1f", u/1000}')
ours_ms=$("$bin" 127.0.0.1 "$p1" 127.0.0.1 "$p2" bench "$pw" bench "$runs")
echo "tables: $tables x $rows rows, cores: $(nproc), load: $(cut -d" " -f1-3 /proc/loadavg)"
echo "peer (two mariadb sessions, $tables counts each): ${peer_ms} ms"
echo "ours (Check Master and Slave):                    ${ours_ms} ms"
awk -v a="$ours_ms" -v b="$peer_ms" 'BEGIN{printf "ratio ours/peer: %.2f (target <= 0.5)\n", a/b}'
