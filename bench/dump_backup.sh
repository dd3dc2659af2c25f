#!/usr/bin/env bash
# BackupToFile of a database of a BLOB_MB (default 200) megabyte blob table and ROWS (default
# 1000000) small rows against mariadb-dump with matching options (structure, multi-row INSERTs
# of about 16 KiB, no locks, no disabled keys) on the same server; then RestoreFromFile of both
# files against `mariadb db < file`. Prints the time ratios and our peak memory (target: at most
# 1.0x, memory near one row plus one statement). Starts the test servers itself.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
if [[ -z "${ORV_TEST_SRC_PORT:-}" ]]; then exec "$root/scripts/with-servers" "$0" "$@"; fi
blob_mb="${BLOB_MB:-200}"
rows="${ROWS:-1000000}"
build="${BUILD_DIR:-$root/build}"
work="$(mktemp -d "${TMPDIR:-/tmp}/orv-dumpbench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
bin="$work/dump_bench"
cmake --build "$build" --target bench_dump >/dev/null
cp "$build/bench/bench_dump" "$bin"
client=(mariadb --no-defaults --protocol=TCP -h "$ORV_TEST_SRC_HOST" -P "$ORV_TEST_SRC_PORT"
        -u "$ORV_TEST_USER" "--password=$ORV_TEST_PASSWORD" --max-allowed-packet=1G)
"${client[@]}" -e "DROP DATABASE IF EXISTS bench_src; CREATE DATABASE bench_src; USE bench_src;
  CREATE TABLE bench_src.blobs (id INT PRIMARY KEY, b LONGBLOB);
  INSERT INTO bench_src.blobs SELECT seq, REPEAT(UNHEX(MD5(seq)), 65536) FROM seq_1_to_$blob_mb;
  CREATE TABLE bench_src.rows (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(12,2), d DATETIME(6), f DOUBLE);
  INSERT INTO bench_src.rows SELECT seq, CONCAT('name ''', seq, '''\\\\'), seq / 100, NOW(6) - INTERVAL seq SECOND, seq / 7 FROM seq_1_to_$rows;"
export ORV_BENCH_HOST="$ORV_TEST_SRC_HOST" ORV_BENCH_PORT="$ORV_TEST_SRC_PORT" ORV_BENCH_USER="$ORV_TEST_USER" \
  ORV_BENCH_PASSWORD="$ORV_TEST_PASSWORD"
now() { date +%s.%N; }
t0=$(now)
/usr/bin/time -f "%M" -o "$work/mem_backup" "$bin" backup bench_src "$work/ours.sql"
t1=$(now)
mariadb-dump --no-defaults --protocol=TCP -h "$ORV_TEST_SRC_HOST" -P "$ORV_TEST_SRC_PORT" -u "$ORV_TEST_USER" \
  "--password=$ORV_TEST_PASSWORD" --max-allowed-packet=1G --net-buffer-length=16384 --quick \
  --skip-add-locks --skip-disable-keys --skip-lock-tables --single-transaction bench_src > "$work/peer.sql"
t2=$(now)
"${client[@]}" -e "DROP DATABASE IF EXISTS bench_a; CREATE DATABASE bench_a; DROP DATABASE IF EXISTS bench_b; CREATE DATABASE bench_b;"
t3=$(now)
/usr/bin/time -f "%M" -o "$work/mem_restore" "$bin" restore bench_a "$work/ours.sql"
t4=$(now)
"${client[@]}" bench_b < "$work/ours.sql"
t5=$(now)
"${client[@]}" -e "DROP DATABASE bench_a; CREATE DATABASE bench_a; DROP DATABASE bench_b; CREATE DATABASE bench_b;"
t6=$(now)
"$bin" restore bench_a "$work/peer.sql"
t7=$(now)
"${client[@]}" bench_b < "$work/peer.sql"
t8=$(now)
sums=$("${client[@]}" -N -e "CHECKSUM TABLE bench_src.blobs, bench_src.rows, bench_a.blobs, bench_a.rows" | cut -f2 | tr '\n' ' ')
python3 - "$t0" "$t1" "$t2" "$t3" "$t4" "$t5" "$t6" "$t7" "$t8" "$(cat "$work/mem_backup")" "$(cat "$work/mem_restore")" \
  "$(stat -c %s "$work/ours.sql")" "$(stat -c %s "$work/peer.sql")" "$sums" <<'PY'
import os, sys
t = list(map(float, sys.argv[1:10]))
mb, mr, so, sp = (float(x) for x in sys.argv[10:14])
s = sys.argv[14].split()
print(f"cores {os.cpu_count()} (machine shared with other work)")
print(f"backup: ours {t[1]-t[0]:.1f}s ({so/1e6:.0f} MB, peak {mb/1024:.0f} MB)  mariadb-dump {t[2]-t[1]:.1f}s ({sp/1e6:.0f} MB)"
      f"  ratio {(t[1]-t[0])/(t[2]-t[1]):.2f} (target <= 1.0)")
print(f"restore of our file: ours {t[4]-t[3]:.1f}s (peak {mr/1024:.0f} MB)  mariadb {t[5]-t[4]:.1f}s  ratio {(t[4]-t[3])/(t[5]-t[4]):.2f}")
print(f"restore of the peer's file: ours {t[7]-t[6]:.1f}s  mariadb {t[8]-t[7]:.1f}s  ratio {(t[7]-t[6])/(t[8]-t[7]):.2f}")
print(f"checksums of the source equal to our restore of the peer's file: {s[0:2] == s[2:4]}")
PY
"${client[@]}" -e "DROP DATABASE bench_src; DROP DATABASE bench_a; DROP DATABASE bench_b;"
