#!/usr/bin/env bash
# OpenMasterQuery("select * from t") against `mariadb --batch --quick -e "select * from t"
# > /dev/null` on the same server, for 200,000 rows of 12 mixed columns and for 500 rows of
# 1 MB blobs. Prints the best of RUNS times of each, the ratio (ours / peer), and peak memory
# (/usr/bin/time -v) against the size of the result's values.
# Usage: bench/db_open_query.sh            (ROWS, BLOBS, RUNS override the sizes)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
rows="${ROWS:-200000}"
blobs="${BLOBS:-500}"
runs="${RUNS:-3}"
. "$here/scripts/servers.sh"
ORV_SERVERS_DIR="$(mktemp -d "${TMPDIR:-/tmp}/orv-bench.XXXXXX")"
chmod 700 "$ORV_SERVERS_DIR"
trap 'orv_stop_servers; rm -rf "$ORV_SERVERS_DIR"' EXIT

bin="$ORV_SERVERS_DIR/db_open_query"
cmake --build "$build" --target bench_db_open_query >/dev/null
cp "$build/bench/bench_db_open_query" "$bin"

orv_start_server source 127.0.0.1 auto; port="$ORV_SERVER_PORT"
pw="bench-$RANDOM$RANDOM"
export ORV_BENCH_PASSWORD="$pw"
orv_sql source "CREATE USER 'bench'@'%' IDENTIFIED BY '$pw'; GRANT ALL ON *.* TO 'bench'@'%'; CREATE DATABASE bench;"
mariadb --no-defaults -S "$ORV_SERVERS_DIR/source/sock" -u "$ORV_SERVER_ADMIN" bench <<SQL
CREATE TABLE t (id INT PRIMARY KEY, a BIGINT UNSIGNED, b INT, c DECIMAL(20,6), d DOUBLE,
  e DATETIME(6), f DATE, g VARCHAR(64), h VARCHAR(255), i CHAR(10), j TEXT, k VARBINARY(32)) ENGINE=InnoDB;
INSERT INTO t SELECT seq, seq * 1000003, seq % 1000, seq / 7, seq * 0.37,
  '2024-01-01 00:00:00' + INTERVAL seq SECOND + INTERVAL seq MICROSECOND, '2024-01-01' + INTERVAL seq % 3650 DAY,
  MD5(seq), REPEAT(MD5(seq), 1 + seq % 4), LEFT(SHA1(seq), 10), IF(seq % 5 = 0, NULL, CONCAT('note ', seq)),
  UNHEX(MD5(seq)) FROM seq_1_to_$rows;
CREATE TABLE tb (id INT PRIMARY KEY, b LONGBLOB) ENGINE=InnoDB;
INSERT INTO tb SELECT seq, REPEAT(RANDOM_BYTES(1024), 1024) FROM seq_1_to_$blobs;
SQL

measure() {  # COMMAND... -> prints "seconds maxrss_kb"
  local best="" rss=""
  for _ in $(seq 1 "$runs"); do
    local log="$ORV_SERVERS_DIR/time.log"
    /usr/bin/time -v -o "$log" "$@" >/dev/null
    local wall kb
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$log" | awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
    if [ -z "$best" ] || awk "BEGIN{exit !($wall < $best)}"; then best="$wall"; fi
    if [ -z "$rss" ] || [ "$kb" -gt "$rss" ]; then rss="$kb"; fi
  done
  echo "$best $rss"
}

echo "cores: $(nproc)"
for table in t tb; do
  sql="select * from $table"
  size=$("$bin" 127.0.0.1 "$port" bench bench "$sql" | awk '{print $2}')
  read -r ours ours_kb < <(measure "$bin" 127.0.0.1 "$port" bench bench "$sql")
  read -r peer peer_kb < <(measure mariadb --no-defaults --batch --quick --max-allowed-packet=1G \
    --protocol=TCP -h 127.0.0.1 -P "$port" -u bench --password="$pw" bench -e "$sql")
  awk -v t="$table" -v o="$ours" -v p="$peer" -v ok="$ours_kb" -v pk="$peer_kb" -v s="$size" 'BEGIN {
    printf "%s: result %.1f MB; ours %.2fs, mariadb --quick %.2fs, time ratio %.2f; peak memory ours %.1f MB (%.2fx the result), mariadb %.1f MB\n",
      t, s/1048576, o, p, (p > 0 ? o/p : 0), ok/1024, ok*1024/s, pk/1024 }'
done
