#!/usr/bin/env bash
# Export to network storage: 2,000 rows of 1 MB TIFF blobs (2 GB) of an hn table written to a local
# folder, each in its patient's folder: the export engine (exclusive create, fsync, read back,
# path recorded per row) against the server writing the same blobs with SELECT image INTO DUMPFILE
# and one cp of the staged tree into the folder: as it stands (no sync, no check) and followed by
# one sync of the folder's file system (sync -f), which makes the peer's files as durable as ours
# (target ratio <= 1.5). Prints the times, both ratios, the synced ratio of each run, and peak
# memory; the files of both sides are compared.
#   bench/nas_export.sh [BUILD_DIR]     (ROWS=2000 RUNS=3)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${1:-}" != "--inner" ]; then
  build="$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "$root/build")"
  bin="$(mktemp -d "${TMPDIR:-/tmp}/nas-bench.XXXXXX")"
  trap 'rm -rf "$bin"' EXIT
  cmake --build "$build" --target bench_nas_export >/dev/null
  cp "$build/bench/bench_nas_export" "$bin/nas_export"
  NAS_BIN="$bin/nas_export" WORK="$bin" "$root/scripts/with-servers" "$0" --inner
  exit $?
fi

rows="${ROWS:-2000}"; runs="${RUNS:-3}"
S=(--no-defaults --protocol=TCP --max-allowed-packet=1G -h "$ORV_TEST_SRC_HOST" -P "$ORV_TEST_SRC_PORT"
   -u "$ORV_TEST_USER" "--password=$ORV_TEST_PASSWORD")
msrc() { mariadb "${S[@]}" "$@"; }

msrc -e "CREATE DATABASE bnas DEFAULT CHARSET tis620"
msrc bnas -e "CREATE TABLE orv_hn_2567 (hn_data_id int NOT NULL PRIMARY KEY, year_en varchar(4), hn varchar(12),
  date_regis date, birthday date, count_page int, image longblob, pdf longblob, spclty varchar(5),
  path_image varchar(250) DEFAULT NULL, KEY hn (hn)) ENGINE=MyISAM DEFAULT CHARSET=tis620;
  INSERT INTO orv_hn_2567 (hn_data_id, year_en, hn, count_page, image, pdf)
  SELECT seq, '2024', LPAD(seq, 9, '0'), 1, CONCAT('II*', CHAR(0), REPEAT(MD5(seq), 32768)), 'pdf'
  FROM seq_1_to_$rows"

declare -A T M
measure() {
  local name="$1"; shift
  local out; out="$(mktemp)"
  /usr/bin/time -f "%e %M" -o "$out" bash -c "$*" >/dev/null
  read -r t m <"$out"; rm -f "$out"
  T["$name"]=$t; M["$name"]=$m
  printf '  %-30s %8.2f s  %8d KB peak\n' "$name" "$t" "$m"
}
export NAS_BIN ORV_TEST_SRC_HOST ORV_TEST_SRC_PORT ORV_TEST_USER ORV_TEST_PASSWORD
ours_dir="$WORK/ours"; peer_dir="$WORK/peer"; stage="$WORK/stage"
# The peer's statements: one INTO DUMPFILE per row, into the staged patient folders.
peer_sql="$WORK/peer.sql"
msrc -N bnas -e "SELECT CONCAT('SELECT image INTO DUMPFILE ''$stage/', hn, '/', hn, 'x00.tif'' FROM orv_hn_2567 WHERE hn_data_id = ', hn_data_id, ';') FROM orv_hn_2567 ORDER BY hn_data_id" >"$peer_sql"
msrc -N bnas -e "SELECT hn FROM orv_hn_2567 ORDER BY hn_data_id" >"$WORK/hns"
export peer_sql stage peer_dir ours_dir WORK
S_STR="${S[*]}"; export S_STR

echo "== export of $rows rows x 1 MB ($(nproc) cores, machine shared)"
best_ours=999999; best_peer=999999; best_synced=999999
for i in $(seq 1 "$runs"); do
  rm -rf "$ours_dir" "$peer_dir" "$stage"; mkdir -p "$ours_dir" "$peer_dir"
  msrc bnas -e "UPDATE orv_hn_2567 SET path_image = NULL"
  sync -f "$WORK"
  measure "engine (run $i)" '"$NAS_BIN" "$ORV_TEST_SRC_HOST" "$ORV_TEST_SRC_PORT" "$ORV_TEST_USER" "$ORV_TEST_PASSWORD" bnas orv_hn_2567 "$ours_dir"'
  best_ours=$(python3 -c "print(min($best_ours, ${T["engine (run $i)"]}))")
  measure "INTO DUMPFILE + cp (run $i)" \
    'mkdir -p "$stage"; (cd "$stage" && xargs mkdir -p <"$WORK/hns") && mariadb $S_STR bnas <"$peer_sql" && cp -r "$stage/." "$peer_dir/"'
  best_peer=$(python3 -c "print(min($best_peer, ${T["INTO DUMPFILE + cp (run $i)"]}))")
  rm -rf "$peer_dir" "$stage"; mkdir -p "$peer_dir"; sync -f "$WORK"
  measure "... + sync -f (run $i)" \
    'mkdir -p "$stage"; (cd "$stage" && xargs mkdir -p <"$WORK/hns") && mariadb $S_STR bnas <"$peer_sql" && cp -r "$stage/." "$peer_dir/" && sync -f "$peer_dir"'
  best_synced=$(python3 -c "print(min($best_synced, ${T["... + sync -f (run $i)"]}))")
  echo "  run $i: engine / peer with sync $(python3 -c "print(f'{${T["engine (run $i)"]} / ${T["... + sync -f (run $i)"]}:.2f}')"), load $(cut -d' ' -f1-3 /proc/loadavg)"
done
diff -r "$ours_dir" "$peer_dir" >/dev/null || { echo "the two sides wrote different files" >&2; exit 1; }
[ "$(msrc -N bnas -e 'SELECT COUNT(*) FROM orv_hn_2567 WHERE path_image IS NOT NULL')" = "$rows" ] \
  || { echo "not every path was recorded" >&2; exit 1; }
echo "  best: engine $best_ours s, peer $best_peer s, ratio $(python3 -c "print(f'{$best_ours / $best_peer:.2f}')")"
echo "  best: engine $best_ours s, peer with sync $best_synced s, ratio $(python3 -c "print(f'{$best_ours / $best_synced:.2f}')") (target <= 1.5)"
