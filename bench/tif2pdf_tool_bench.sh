#!/usr/bin/env bash
# TIFF-to-PDF tool benchmark, on a private loopback server, in one run:
# 1. converting ROWS rows (default 50) of 20-page bilevel A4 300-dpi G4 scans end to end (read from
#    the server, convert, write back) by the tool's engine, against tiff2pdf of the same files with
#    the mariadb client reading each blob and writing each result     target: ratio <= 1.0x;
# 2. one scan of 50, 100 and 200 pages: time per page (linear) and peak memory against the
#    document's bytes                                     target at 200 pages: <= 2x + 40 MB;
# 3. a clearing walk over 5,000 and 20,000 rows: the server's handler reads per row stay the same
#    (one pass).
#   bench/tif2pdf_tool_bench.sh [BUILD_DIR]      (PARTS=123: the parts to run)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${1:-}" != "--inner" ]; then
  build="$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "$root/build")"
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  bin="$(mktemp -d "${TMPDIR:-/tmp}/t2p-bench.XXXXXX")"
  trap 'rm -rf "$bin"' EXIT
  cmake --build "$build" --target bench_tif2pdf_tool >/dev/null
  cp "$build/bench/bench_tif2pdf_tool" "$bin/ours"
  T2P_BENCH_BIN="$bin/ours" T2P_WORK="$bin" "$root/scripts/with-servers" "$0" --inner
  exit $?
fi

rows="${ROWS:-50}"
work="$T2P_WORK"
S_STR="-h $ORV_TEST_SRC_HOST -P $ORV_TEST_SRC_PORT -u $ORV_TEST_USER --password=$ORV_TEST_PASSWORD"
# shellcheck disable=SC2086  # the address words have no blanks
m() { mariadb --no-defaults --protocol=TCP --max-allowed-packet=1G $S_STR "$@"; }
m -e "DROP DATABASE IF EXISTS t2pb; CREATE DATABASE t2pb CHARACTER SET tis620"
mk() {  # table name
  m t2pb -e "CREATE TABLE \`$1\` (hn_data_id int NOT NULL, year_en varchar(4), hn varchar(12), count_page int,
             image longblob, pdf longblob, spclty varchar(5), PRIMARY KEY (hn_data_id)) ENGINE=MyISAM"
}
# CPUS=0,1 pins both ours and the peer to those cores (taskset); the tool's pool takes as many
# workers as the cores it may run on.
pin=()
if [ -n "${CPUS:-}" ]; then pin=(taskset -c "$CPUS"); fi
ours=("${pin[@]}" "$T2P_BENCH_BIN" "$ORV_TEST_SRC_HOST" "$ORV_TEST_SRC_PORT" "$ORV_TEST_USER" "$ORV_TEST_PASSWORD" t2pb)
timed() {  # prints "seconds peakKiB" of the command
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err"; exit 1; }
  cat "$work/time"
}

# Five distinct text-like A4 pages at 300 dpi (2480 x 3508), G4.
python3 "$root/bench/text_pages.py" "$work" 5
for p in 0 1 2 3 4; do ppm2tiff -c g4 -R 300 "$work/p$p.pbm" "$work/p$p.tif"; done
scan() {  # pages, output
  local list=()
  for ((i = 0; i < $1; i++)); do list+=("$work/p$((i % 5)).tif"); done
  tiffcp -c g4 "${list[@]}" "$2"
}
load() {  # table, first key, count, tiff
  { printf "INSERT INTO \`%s\` (hn_data_id, hn, image) VALUES (%d, 'h', 0x" "$1" "$2"; xxd -p "$4" | tr -d '\n'; printf ");\n"; } | m t2pb
  for ((k = $2 + 1; k < $2 + $3; k++)); do
    m t2pb -e "INSERT INTO \`$1\` (hn_data_id, hn, image) SELECT $k, hn, image FROM \`$1\` WHERE hn_data_id = $2"
  done
}

echo "cores: $(nproc) (shared with other work: figures are ratios); pinned to: ${CPUS:-none}, so $("${pin[@]}" nproc) cores for both"

parts="${PARTS:-123}"
# 1. End to end.
if [[ $parts == *1* ]]; then
scan 20 "$work/in20.tif"
mk orv_hn_bench; load orv_hn_bench 1 "$rows" "$work/in20.tif"
read -r t_ours m_ours < <(timed "${ours[@]}" orv_hn_bench convert 10)
converted=$(m -N t2pb -e "SELECT COUNT(*) FROM orv_hn_bench WHERE pdf IS NOT NULL")
m t2pb -e "UPDATE orv_hn_bench SET pdf = NULL"
peer() {
  for k in $(m -N t2pb -e "SELECT hn_data_id FROM orv_hn_bench ORDER BY 1"); do
    m -N --raw t2pb -e "SELECT HEX(image) FROM orv_hn_bench WHERE hn_data_id = $k" | xxd -r -p > "$work/row.tif"
    tiff2pdf -o "$work/row.pdf" "$work/row.tif"
    { printf "UPDATE orv_hn_bench SET pdf = 0x"; xxd -p "$work/row.pdf" | tr -d '\n'; printf " WHERE hn_data_id = %s;\n" "$k"; } | m t2pb
  done
}
export -f peer m; export work S_STR
read -r t_peer m_peer < <(timed "${pin[@]}" bash -c peer)
echo "1. $rows rows x 20 pages A4 300 dpi: ours ${t_ours}s (${m_ours} KiB peak, $converted rows converted), tiff2pdf + mariadb ${t_peer}s"
awk -v a="$t_ours" -v b="$t_peer" 'BEGIN{printf "   time ratio ours / peer: %.2fx (target <= 1.0x)\n", a / b}'
fi

# 2. One long scan.
if [[ $parts == *2* ]]; then
for pages in 50 100 200; do
  scan "$pages" "$work/in$pages.tif"
  mk "orv_hn_s$pages"; load "orv_hn_s$pages" 1 1 "$work/in$pages.tif"
  read -r t m_kib < <(timed "${ours[@]}" "orv_hn_s$pages" convert 10)
  read -r tiff_b pdf_b < <(m -N t2pb -e "SELECT LENGTH(image), LENGTH(pdf) FROM orv_hn_s$pages")
  # The document's bytes: the larger of the scan and its PDF.
  awk -v p="$pages" -v t="$t" -v k="$m_kib" -v a="$tiff_b" -v b="$pdf_b" 'BEGIN{d = (a > b ? a : b) / 1024;
    printf "2. %3d pages: %.1f ms per page, %d KiB peak (TIFF %d KiB, PDF %d KiB); 2 x the document + 40 MB = %d KiB: %s\n",
      p, 1000 * t / p, k, a / 1024, b / 1024, 2 * d + 40960, (k <= 2 * d + 40960 ? "within" : "above")}'
done
fi

# 3. The walk.
if [[ $parts == *3* ]]; then
handler() { m -N -e "SHOW GLOBAL STATUS WHERE Variable_name LIKE 'Handler_read%'" | awk '{s += $2} END {print s}'; }
for n in 5000 20000; do
  mk "orv_hn_w$n"
  m t2pb -e "INSERT INTO orv_hn_w$n (hn_data_id, hn) SELECT seq, 'h' FROM seq_1_to_$n"
  before=$(handler)
  "${ours[@]}" "orv_hn_w$n" clear 10 >/dev/null
  after=$(handler)
  awk -v n="$n" -v d="$((after - before))" 'BEGIN{printf "3. walk of %5d rows: %d handler reads, %.2f per row\n", n, d, d / n}'
done
fi
m -e "DROP DATABASE t2pb"
