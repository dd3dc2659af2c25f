#!/usr/bin/env bash
# Table-copy benchmark: the engine against MariaDB's own tools on the same two loopback servers
# and the same generated data, in one run. Prints times, ratios and peak memory.
#
#   bench/copy_bench.sh [BUILD_DIR]        (default: build; the libraries are built if needed)
#   COPY_BENCH_MODE=unticked bench/copy_bench.sh   both connections with USE UNICODE unticked
#                                                   (the connection dialog's defaults); default ticked
#   COPY_BENCH_ONLY=generic bench/copy_bench.sh     the generic copy and its re-runs only
#
# 1. generic copy of 200,000 and 2,000,000 narrow rows (int key, tis620 texts, date, decimal; COPY_BENCH_ROWS
#    to choose), MyISAM and InnoDB, against
#    mariadb-dump --quick --no-create-info src t | mariadb dst            target: ratio <= 0.6;
#    then both again over the full destination, nothing changed (the pipe with --insert-ignore):
#    ours <= 0.08x the pipe's re-run, and <= 0.05x our first copy at 2,000,000 rows;
# 2. document copy of a visit table of 2,000 rows with a 512 KiB pdf each (1 GiB), against the
#    same pipe with --hex-blob (target: ratio <= 1.2) and against INSERT INTO db2.t SELECT * FROM
#    db1.t on one server (target: at least half its throughput, i.e. time ratio <= 2);
# 3. the same document copy again with every row already there           target: < 5% of run 2;
# 4. peak memory of the engine for the 1 GiB copy                          target: < 256 MB.
# After 1. at 200,000 rows, for each engine: the generic copy again with 1% new rows scattered
# through the keys (target: <= 0.15x), and the pipe with --insert-ignore over the same 1%.
# Each run is made three times and the best counts; the ratios are given for the whole program
# and for the engine's calls alone (without the program's start and its connections, which cost
# the same in every run). The load average is printed before and after.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${1:-}" != "--inner" ]; then
  build="$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "$root/build")"
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  bin="$(mktemp -d "${TMPDIR:-/tmp}/copy-bench.XXXXXX")"
  trap 'rm -rf "$bin"' EXIT
  cmake --build "$build" --target bench_copy >/dev/null
  cp "$build/bench/bench_copy" "$bin/copy_bench"
  COPY_BENCH_BIN="$bin/copy_bench" "$root/scripts/with-servers" "$0" --inner
  exit $?
fi

S=(-h "$ORV_TEST_SRC_HOST" -P "$ORV_TEST_SRC_PORT" -u "$ORV_TEST_USER" "--password=$ORV_TEST_PASSWORD")
D=(-h "$ORV_TEST_DST_HOST" -P "$ORV_TEST_DST_PORT" -u "$ORV_TEST_USER" "--password=$ORV_TEST_PASSWORD")
S_STR="${S[*]}"; D_STR="${D[*]}"; export S_STR D_STR
# shellcheck disable=SC2086  # the address words have no blanks
msrc() { mariadb --no-defaults --protocol=TCP --max-allowed-packet=1G $S_STR "$@"; }
mdst() { mariadb --no-defaults --protocol=TCP --max-allowed-packet=1G $D_STR "$@"; }
ours() { "$COPY_BENCH_BIN" "$1" "$2" "$ORV_TEST_SRC_HOST" "$ORV_TEST_SRC_PORT" "$ORV_TEST_DST_HOST" "$ORV_TEST_DST_PORT" \
           "$ORV_TEST_USER" "$ORV_TEST_PASSWORD" bsrc bdst 2>>"$OURS_LOG"; }
OURS_LOG="$(mktemp)"
trap 'rm -f "$OURS_LOG"' EXIT
export -f msrc mdst ours
export OURS_LOG COPY_BENCH_BIN ORV_TEST_SRC_HOST ORV_TEST_SRC_PORT ORV_TEST_DST_HOST ORV_TEST_DST_PORT ORV_TEST_USER ORV_TEST_PASSWORD

# measure NAME COMMAND: elapsed seconds and peak RSS (KB) of the command and its children.
declare -A T M
measure() {
  local name="$1"; shift
  local out; out="$(mktemp)"
  /usr/bin/time -f "%e %M" -o "$out" bash -c "$*" 2>/dev/null >/dev/null
  local t m
  read -r t m <"$out"
  T["$name"]=$t
  M["$name"]=$m
  rm -f "$out"
  printf '  %-28s %8.2f s  %8d KB peak\n' "$name" "${T[$name]}" "${M[$name]}"
}
ratio() { python3 -c "print(f'{$1 / $2:.3f}')"; }
engine_ms() { grep '^engine_ms' "$OURS_LOG" | tail -1 | cut -d' ' -f2; }
minof() { python3 -c "print(min([$1]))"; }
# best3 NAME COMMAND: the command three times (PREP, when set, run before each); sets BEST (s) and
# BEST_ENGINE (ms) to the best of the three.
best3() {
  local name="$1" cmd="$2" ts="" es=""
  for i in 1 2 3; do
    [ -n "${PREP:-}" ] && eval "$PREP"
    measure "$name ($i)" "$cmd"
    ts+="${T["$name ($i)"]},"; es+="$(engine_ms),"
  done
  BEST=$(minof "$ts"); BEST_ENGINE=$(minof "$es")
}
echo "cores: $(nproc); load before: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "connections: USE UNICODE ${COPY_BENCH_MODE:-ticked}"
msrc -e "CREATE DATABASE bsrc DEFAULT CHARSET tis620; CREATE DATABASE bsrc2 DEFAULT CHARSET tis620"
mdst -e "CREATE DATABASE bdst DEFAULT CHARSET tis620"

for rows in ${COPY_BENCH_ROWS:-200000 2000000}; do
for engine in MyISAM InnoDB; do
echo "== generic copy: $rows narrow rows ($engine); load $(cut -d' ' -f1-3 /proc/loadavg)"
narrow="CREATE TABLE narrow (id int NOT NULL, name varchar(60), note varchar(100), d date, amount decimal(12,2),
  PRIMARY KEY (id)) ENGINE=$engine DEFAULT CHARSET=tis620"
msrc bsrc -e "DROP TABLE IF EXISTS narrow; $narrow; INSERT INTO narrow SELECT seq, CONCAT('ผู้ป่วย ', seq),
  CONCAT('หมายเหตุ ทดสอบ ', MD5(seq)), '2020-01-01' + INTERVAL (seq % 1500) DAY, seq / 7 FROM seq_1_to_$rows"
same() { [ "$(mdst -N bdst -e 'CHECKSUM TABLE narrow' | cut -f2)" = "$(msrc -N bsrc -e 'CHECKSUM TABLE narrow' | cut -f2)" ]; }
best_ours=999999; best_pipe=999999; best_first_engine=999999
for i in 1 2 3; do
  mdst bdst -e "DROP TABLE IF EXISTS narrow; $narrow"
  measure "engine (run $i)" 'ours generic narrow'
  best_ours=$(python3 -c "print(min($best_ours, ${T["engine (run $i)"]}))")
  best_first_engine=$(python3 -c "print(min($best_first_engine, $(engine_ms)))")
  same || { echo "generic copy differs from the source" >&2; exit 1; }
  mdst bdst -e "DROP TABLE IF EXISTS narrow; $narrow"
  measure "dump | mariadb (run $i)" \
    "mariadb-dump --no-defaults --protocol=TCP $S_STR --quick --no-create-info bsrc narrow | mariadb --no-defaults --protocol=TCP $D_STR bdst"
  best_pipe=$(python3 -c "print(min($best_pipe, ${T["dump | mariadb (run $i)"]}))")
done
echo "  best: engine $best_ours s, pipe $best_pipe s, first copy / pipe: $(ratio "$best_ours" "$best_pipe") (target <= 0.6)"
# The destination now holds every row (the pipe's last run): both re-runs change nothing.
PREP="" best3 "engine again, nothing changed" 'ours generic narrow'
same_best=$BEST; same_engine=$BEST_ENGINE
PREP="" best3 "dump --insert-ignore | mariadb, nothing changed" \
  "mariadb-dump --no-defaults --protocol=TCP $S_STR --quick --no-create-info --insert-ignore bsrc narrow | mariadb --no-defaults --protocol=TCP $D_STR bdst"
pipe_again=$BEST
same || { echo "the re-run differs from the source" >&2; exit 1; }
echo "  again, nothing changed / the pipe's re-run: $(ratio "$same_best" "$pipe_again") (target <= 0.08)"
echo "  again, nothing changed / first copy:        $(ratio "$same_best" "$best_ours") whole program, $(ratio "$same_engine" "$best_first_engine") engine alone (target <= 0.05 at 2,000,000 rows)"
[ "$rows" -gt 200000 ] && continue
# 1% new rows on the source, between the existing keys.
# Even keys on both sides, then 1% odd ones on the source; before each run the destination
# loses them again.
new=$((rows / 100))
msrc bsrc -e "UPDATE narrow SET id = id * 2 ORDER BY id DESC;
  INSERT INTO narrow SELECT seq * 200 - 1, 'ใหม่', MD5(seq), '2024-01-01', seq FROM seq_1_to_$new"
mdst bdst -e "UPDATE narrow SET id = id * 2 ORDER BY id DESC"
PREP="mdst bdst -e 'DELETE FROM narrow WHERE id % 2 = 1'" best3 "engine again, 1% new rows" 'ours generic narrow'
new_best=$BEST; new_engine=$BEST_ENGINE
same || { echo "the re-run differs from the source" >&2; exit 1; }
msrc bsrc -e "INSERT INTO narrow SELECT seq * 200 - 3, 'ใหม่', MD5(seq), '2024-01-01', seq FROM seq_1_to_$new"
measure "dump --insert-ignore | mariadb, 1% new" \
  "mariadb-dump --no-defaults --protocol=TCP $S_STR --quick --no-create-info --insert-ignore bsrc narrow | mariadb --no-defaults --protocol=TCP $D_STR bdst"
echo "  again, 1% new / first copy:          $(ratio "$new_best" "$best_ours") whole program, $(ratio "$new_engine" "$best_first_engine") engine alone (target <= 0.15)"
echo "  again, 1% new / the pipe's re-run:   $(ratio "$new_best" "${T["dump --insert-ignore | mariadb, 1% new"]}")"
done
done
echo "load after the generic copies: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "${COPY_BENCH_ONLY:-}" = generic ] && { echo "cores: $(nproc)"; exit 0; }

echo "== document copy: visit table, 2,000 rows x 512 KiB pdf (1 GiB)"
visit="CREATE TABLE orv_2024_01 (  \`year_month_id\` int(11) NOT NULL,   \`year_en\` varchar(4) DEFAULT NULL,
  \`month\` varchar(2) DEFAULT NULL,   \`hn\` varchar(12) DEFAULT NULL,     \`vn\` varchar(25) DEFAULT NULL,
  \`spclty\` varchar(5) DEFAULT NULL,  \`count_page\` int(5) DEFAULT NULL,  \`image\` longblob DEFAULT NULL,
  \`pdf\` longblob DEFAULT NULL,     PRIMARY KEY (\`year_month_id\`),   KEY \`vn\` (\`vn\`,\`spclty\`,\`hn\`),
  KEY \`hn\` (\`hn\`)) ENGINE=MyISAM DEFAULT CHARSET=tis620"
msrc bsrc -e "$visit; INSERT INTO orv_2024_01 (year_month_id, year_en, month, hn, vn, spclty, count_page, pdf)
  SELECT seq, '2024', '01', seq, CONCAT('6701050800', seq), '01', 3, REPEAT(UNHEX(MD5(seq)), 32768) FROM seq_1_to_2000"
msrc bsrc2 -e "$visit"
mdst bdst -e "$visit"
measure "dump --hex-blob | mariadb" \
  "mariadb-dump --no-defaults --protocol=TCP $S_STR --quick --hex-blob --no-create-info bsrc orv_2024_01 | mariadb --no-defaults --protocol=TCP --max-allowed-packet=1G $D_STR bdst"
measure "INSERT ... SELECT" "msrc -e 'INSERT INTO bsrc2.orv_2024_01 SELECT * FROM bsrc.orv_2024_01'"
mdst bdst -e "DROP TABLE orv_2024_01; $visit"
measure "engine, first run" 'ours document orv_2024_01'
[ "$(mdst -N bdst -e 'CHECKSUM TABLE orv_2024_01' | cut -f2)" = "$(msrc -N bsrc -e 'CHECKSUM TABLE orv_2024_01' | cut -f2)" ] \
  || { echo "document copy differs from the source" >&2; exit 1; }
measure "engine, all rows present" 'ours document orv_2024_01'
first="${T["engine, first run"]}"
echo "  engine / dump pipe:        $(ratio "$first" "${T["dump --hex-blob | mariadb"]}") (target <= 1.2)"
echo "  engine / INSERT ... SELECT: $(ratio "$first" "${T["INSERT ... SELECT"]}") (target <= 2, half the throughput)"
echo "  second run / first run:    $(ratio "${T["engine, all rows present"]}" "$first") (target < 0.05)"
echo "  engine peak memory:        $(( ${M["engine, first run"]} / 1024 )) MB (target < 256 MB)"
echo "cores: $(nproc); load after: $(cut -d' ' -f1-3 /proc/loadavg)"
