#!/usr/bin/env bash
# The TIFF-to-PDF tool's clearing walk over ROWS rows (default 5,000) of two-page A4 300-dpi
# bilevel scans (G4) that hold covering PDFs (the tool's own), on a private loopback server:
# the walk with the proof against the same walk with the rule that compared sizes only
# (bench/sizeonly_cover.cpp, linked in its place), and the tool converting the same scans. Printed: CPU
# seconds per page of each (user + system of the tool's process, so the conversion's worker pool
# is counted whole), the server's handler reads per row of each walk (one pass: the same for
# both), and the rows each walk cleared.
#   bench/pdfcover_walk.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${1:-}" != "--inner" ]; then
  build="$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "$root/build")"
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  bin="$(mktemp -d "${TMPDIR:-/tmp}/cover-walk.XXXXXX")"
  trap 'rm -rf "$bin"' EXIT
  cmake --build "$build" --target bench_tif2pdf_tool bench_tif2pdf_tool_sizes -j4 >/dev/null
  cp "$build/bench/bench_tif2pdf_tool" "$bin/ours"
  cp "$build/bench/bench_tif2pdf_tool_sizes" "$bin/sizes"  # the size-only rule in the proof's place
  T2P_BIN="$bin" "$root/scripts/with-servers" "$0" --inner
  exit $?
fi

rows="${ROWS:-5000}"
convertRows="${CONVERT_ROWS:-200}"
work="$T2P_BIN"
S_STR="-h $ORV_TEST_SRC_HOST -P $ORV_TEST_SRC_PORT -u $ORV_TEST_USER --password=$ORV_TEST_PASSWORD"
# shellcheck disable=SC2086  # the address words have no blanks
m() { mariadb --no-defaults --protocol=TCP --max-allowed-packet=1G $S_STR "$@"; }
run() {  # binary table mode: prints "cpuSeconds handlerReads" and keeps the tool's counts in $work/out
  local before after
  before=$(m -N -e "SHOW GLOBAL STATUS WHERE Variable_name LIKE 'Handler_read%'" | awk '{s += $2} END {print s}')
  /usr/bin/time -f "%U %S" -o "$work/time" "$work/$1" "$ORV_TEST_SRC_HOST" "$ORV_TEST_SRC_PORT" "$ORV_TEST_USER" \
    "$ORV_TEST_PASSWORD" cwb "$2" "$3" 100 >"$work/out"
  after=$(m -N -e "SHOW GLOBAL STATUS WHERE Variable_name LIKE 'Handler_read%'" | awk '{s += $2} END {print s}')
  echo "$(awk '{print $1 + $2}' "$work/time") $((after - before))"
}
m -e "DROP DATABASE IF EXISTS cwb; CREATE DATABASE cwb CHARACTER SET tis620"
mk() {
  m cwb -e "CREATE TABLE \`$1\` (hn_data_id int NOT NULL, year_en varchar(4), hn varchar(12), count_page int,
            image longblob, pdf longblob, spclty varchar(5), PRIMARY KEY (hn_data_id)) ENGINE=MyISAM"
}

# Two text-like A4 pages at 300 dpi (2480 x 3508), G4, as in bench/pdfcover_bench.sh.
python3 "$root/bench/text_pages.py" "$work" 2
for p in 0 1; do ppm2tiff -c g4 -R 300 "$work/p$p.pbm" "$work/p$p.tif"; done
tiffcp -c g4 "$work/p0.tif" "$work/p1.tif" "$work/a4.tif"

# The scans, converted by the tool itself.
mk orv_hn_conv
{ printf "INSERT INTO orv_hn_conv (hn_data_id, hn, image) VALUES (1, 'h', 0x"; xxd -p "$work/a4.tif" | tr -d '\n'; printf ");\n"; } | m cwb
m cwb -e "INSERT INTO orv_hn_conv (hn_data_id, hn, image) SELECT seq, hn, image FROM orv_hn_conv, seq_2_to_$convertRows"
read -r c_conv _ < <(run ours orv_hn_conv convert)
m cwb -e "CREATE TABLE seed AS SELECT image, pdf FROM orv_hn_conv WHERE hn_data_id = 1"
mk orv_hn_walk
m cwb -e "INSERT INTO orv_hn_walk (hn_data_id, hn, image, pdf) SELECT seq, 'h', image, pdf FROM seed, seq_1_to_$rows"
read -r c_old h_old < <(run sizes orv_hn_walk clear)
cleared_old=$(sed -n 's/.* cleared \([0-9]*\).*/\1/p' "$work/out")
m cwb -e "UPDATE orv_hn_walk SET image = (SELECT image FROM seed)"
read -r c_new h_new < <(run ours orv_hn_walk clear)
cleared_new=$(sed -n 's/.* cleared \([0-9]*\).*/\1/p' "$work/out")
left=$(m -N cwb -e "SELECT COUNT(*) FROM orv_hn_walk WHERE image IS NOT NULL")

echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg) (shared with other work: compare the ratios)"
awk -v n="$rows" -v cn="$convertRows" -v cc="$c_conv" -v co="$c_old" -v cp="$c_new" -v ho="$h_old" -v hp="$h_new" \
    -v ko="$cleared_old" -v kp="$cleared_new" -v left="$left" 'BEGIN {
  printf "converting %d rows x 2 pages: %.2f ms CPU per page\n", cn, 1000 * cc / (2 * cn)
  printf "clearing walk of %d rows x 2 pages, size-only rule: %.2f ms CPU per page, %.2f handler reads per row, %d cleared\n", n, 1000 * co / (2 * n), ho / n, ko
  printf "clearing walk of %d rows x 2 pages, the proof:      %.2f ms CPU per page, %.2f handler reads per row, %d cleared (%d images left)\n", n, 1000 * cp / (2 * n), hp / n, kp, left
  printf "walk with the proof / converting, per page: %.2fx (target < 1.0x); / size-only walk: %.2fx\n", cp / (2 * n) / (cc / (2 * cn)), cp / co
}'
m -e "DROP DATABASE cwb"
