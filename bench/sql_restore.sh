#!/usr/bin/env bash
# A dump of SIZE_MB (default 1000) megabytes (blob rows and small rows) restored through our
# script runner and through `mariadb db < file` on the same server; prints the time ratio
# (target: ours at most 1.1x). Starts the test servers itself.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
if [[ -z "${ORV_TEST_DST_PORT:-}" ]]; then exec "$root/scripts/with-servers" "$0" "$@"; fi
size="${SIZE_MB:-1000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/orv-sqlrestore.XXXXXX")"
trap 'rm -rf "$work"' EXIT
bin="$("$here/sql_build.sh" "$work/sql_bench")"
python3 "$here/sql_gen.py" "$size" "$work/dump.sql"
client=(mariadb --no-defaults --protocol=TCP -h "$ORV_TEST_DST_HOST" -P "$ORV_TEST_DST_PORT"
        -u "$ORV_TEST_USER" "--password=$ORV_TEST_PASSWORD" --max-allowed-packet=1G)
"${client[@]}" -e "DROP DATABASE IF EXISTS bench_ours; CREATE DATABASE bench_ours;
                   DROP DATABASE IF EXISTS bench_peer; CREATE DATABASE bench_peer;"
t0=$(date +%s.%N)
"${client[@]}" bench_peer < "$work/dump.sql"
t1=$(date +%s.%N)
ORV_BENCH_HOST="$ORV_TEST_DST_HOST" ORV_BENCH_PORT="$ORV_TEST_DST_PORT" ORV_BENCH_USER="$ORV_TEST_USER" \
  ORV_BENCH_PASSWORD="$ORV_TEST_PASSWORD" ORV_BENCH_DB=bench_ours /usr/bin/time -f "%M" -o "$work/mem" \
  "$bin" restore "$work/dump.sql" >/dev/null
t2=$(date +%s.%N)
a=$("${client[@]}" -N -e "CHECKSUM TABLE bench_peer.blobs, bench_peer.rows" | cut -f2 | tr '\n' ' ')
b=$("${client[@]}" -N -e "CHECKSUM TABLE bench_ours.blobs, bench_ours.rows" | cut -f2 | tr '\n' ' ')
python3 - "$t0" "$t1" "$t2" "$(cat "$work/mem")" "$a" "$b" <<'PY'
import os, sys
t0, t1, t2, mem = map(float, sys.argv[1:5])
peer, ours = t1 - t0, t2 - t1
print(f"cores {os.cpu_count()}  mariadb client {peer:.1f}s  our runner {ours:.1f}s (peak {mem/1024:.0f} MB)")
print(f"ratio ours/mariadb {ours/peer:.2f}  (target <= 1.10)  checksums equal: {sys.argv[5] == sys.argv[6]}")
PY
"${client[@]}" -e "DROP DATABASE bench_ours; DROP DATABASE bench_peer;"
