#!/usr/bin/env bash
# Set-run benchmark: set 1 through the engine against MariaDB's own tools on the same two loopback
# servers and the same generated data, in one run. Prints times, ratios and the core count.
#
#   bench/setrun_bench.sh [BUILD_DIR]        (default: build; the libraries are built if needed)
#
# The source: 50 visit tables holding 2,000 rows in all with a 512 KiB pdf each (1 GiB) and 50
# master tables of 2,000 narrow rows each (named so that they do not end in two digits, which
# set 1 takes for document tables). Both connections with the dialog's defaults.
# 1. set 1 into an empty destination against mariadb-dump --hex-blob of the same tables piped
#    into mariadb                                                           target: ratio <= 0.5
# 2. set 1 again with everything present                                    target: < 5% of run 1
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${1:-}" != "--inner" ]; then
  build="$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "$root/build")"
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  bin="$(mktemp -d "${TMPDIR:-/tmp}/setrun-bench.XXXXXX")"
  trap 'rm -rf "$bin"' EXIT
  cmake --build "$build" --target bench_setrun >/dev/null
  cp "$build/bench/bench_setrun" "$bin/setrun_bench"
  SETRUN_BENCH_BIN="$bin/setrun_bench" "$root/scripts/with-servers" "$0" --inner
  exit $?
fi

S_STR="-h $ORV_TEST_SRC_HOST -P $ORV_TEST_SRC_PORT -u $ORV_TEST_USER --password=$ORV_TEST_PASSWORD"
D_STR="-h $ORV_TEST_DST_HOST -P $ORV_TEST_DST_PORT -u $ORV_TEST_USER --password=$ORV_TEST_PASSWORD"
export S_STR D_STR
# shellcheck disable=SC2086  # the address words have no blanks
msrc() { mariadb --no-defaults --protocol=TCP --max-allowed-packet=1G $S_STR "$@"; }
# shellcheck disable=SC2086
mdst() { mariadb --no-defaults --protocol=TCP --max-allowed-packet=1G $D_STR "$@"; }
ours() { "$SETRUN_BENCH_BIN" "$ORV_TEST_SRC_HOST" "$ORV_TEST_SRC_PORT" "$ORV_TEST_DST_HOST" "$ORV_TEST_DST_PORT" \
           "$ORV_TEST_USER" "$ORV_TEST_PASSWORD" bsrc "$1"; }
export -f msrc mdst ours
export SETRUN_BENCH_BIN ORV_TEST_SRC_HOST ORV_TEST_SRC_PORT ORV_TEST_DST_HOST ORV_TEST_DST_PORT ORV_TEST_USER ORV_TEST_PASSWORD

declare -A T
measure() {
  local name="$1"; shift
  local out; out="$(mktemp)"
  /usr/bin/time -f "%e %M" -o "$out" bash -c "$*" >/dev/null
  local t m
  read -r t m <"$out"
  T["$name"]=$t
  rm -f "$out"
  printf '  %-34s %8.2f s  %8d KB peak\n' "$name" "$t" "$m"
}
ratio() { python3 -c "print(f'{$1 / $2:.3f}')"; }

msrc -e "CREATE DATABASE bsrc DEFAULT CHARSET tis620"
mdst -e "CREATE DATABASE bdst DEFAULT CHARSET tis620; CREATE DATABASE bpeer DEFAULT CHARSET tis620"
gen=""
for i in $(seq 1 50); do
  y=$((2020 + (i - 1) / 12)); m=$(printf '%02d' $(( (i - 1) % 12 + 1 )))
  t="orv_${y}_${m}"
  gen+="CREATE TABLE $t (year_month_id int NOT NULL PRIMARY KEY, year_en varchar(4), month varchar(2), hn varchar(12),
    vn varchar(25), spclty varchar(5), count_page int, image longblob, pdf longblob, KEY vn (vn, spclty, hn))
    ENGINE=MyISAM DEFAULT CHARSET=tis620;
  INSERT INTO $t SELECT seq, '$y', '$m', seq, CONCAT('vn', seq), 'อายุร', 1, NULL, REPEAT(UNHEX(MD5(seq + $i * 1000)), 32768)
    FROM seq_1_to_40;
  CREATE TABLE master_${i}_t (id int NOT NULL PRIMARY KEY, name varchar(60), note varchar(100), d date, amount decimal(12,2))
    ENGINE=MyISAM DEFAULT CHARSET=tis620;
  INSERT INTO master_${i}_t SELECT seq, CONCAT('ผู้ป่วย ', seq), MD5(seq), '2020-01-01' + INTERVAL (seq % 900) DAY, seq / 7
    FROM seq_1_to_2000;"
done
msrc bsrc -e "$gen"
tables="$(msrc -N bsrc -e 'SHOW TABLES' | tr '\n' ' ')"
export tables

echo "== set 1: 50 visit tables (2,000 rows x 512 KiB pdf) and 50 master tables (2,000 rows each)"
measure "mariadb-dump --hex-blob | mariadb" \
  "mariadb-dump --no-defaults --protocol=TCP $S_STR --quick --hex-blob bsrc $tables | mariadb --no-defaults --protocol=TCP --max-allowed-packet=1G $D_STR bpeer"
measure "set 1, empty destination" 'ours bdst'
for t in orv_2020_01 orv_2024_02 master_1_t master_50_t; do
  [ "$(mdst -N bdst -e "CHECKSUM TABLE $t" | cut -f2)" = "$(msrc -N bsrc -e "CHECKSUM TABLE $t" | cut -f2)" ] \
    || { echo "set 1 copy of $t differs from the source" >&2; exit 1; }
done
measure "set 1 again, everything present" 'ours bdst'
first="${T["set 1, empty destination"]}"
echo "  set 1 / dump pipe:         $(ratio "$first" "${T["mariadb-dump --hex-blob | mariadb"]}") (target <= 0.5)"
echo "  second run / first run:    $(ratio "${T["set 1 again, everything present"]}" "$first") (target < 0.05)"
echo "cores: $(nproc) (shared with other work while measured)"
