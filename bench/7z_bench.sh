#!/usr/bin/env bash
# Our archive component against the 7z program, on the same data in one run:
#   Add with the backup's settings vs `7z a -mx0 -ms=off` on 1 GB of files (target <= 1.2x),
#   List of a 10,000-entry archive vs `7z l` (target <= 1.5x).
# Prints the best of RUNS times, the ratios (ours / peer), peak memory and the core count.
# Usage: bench/7z_bench.sh        (SIZE_MB, FILES, ENTRIES, RUNS override the data sizes)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
size_mb="${SIZE_MB:-1024}"
nfiles="${FILES:-16}"
entries="${ENTRIES:-10000}"
runs="${RUNS:-3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/orv-7zbench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

bin="$work/7z_bench"
cmake --build "$build" --target bench_7z >/dev/null
cp "$build/bench/bench_7z" "$bin"

# 1 GB of dump-like files: SQL text with some incompressible runs.
mkdir -p "$work/src"
python3 - "$work/src" "$size_mb" "$nfiles" <<'PY'
import os, sys, random
d, size_mb, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = size_mb * 1024 * 1024 // n
random.seed(7)
line = b"".join(b"INSERT INTO `t` VALUES (%d,'%s');\n" % (i, b"x" * (i % 50)) for i in range(2000))
for k in range(n):
    with open(os.path.join(d, "table_%02d.sql" % k), "wb") as f:
        left = per
        while left > 0:
            chunk = line if random.random() < 0.7 else os.urandom(len(line))
            f.write(chunk[:left]); left -= len(chunk)
PY
files=("$work"/src/*.sql)

best_of() {  # best_of CMD... : best wall time in ms of RUNS runs (the command prints nothing)
  local best="" t0 t1 ms
  for _ in $(seq 1 "$runs"); do
    t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}
peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/{gsub(/ /,"",$2); print $2}'; }

peer_add() { rm -f "$work/peer.7z"; (cd "$work/src" && 7z a -mx0 -ms=off "$work/peer.7z" ./*.sql); }
ours_add() { rm -f "$work/ours.7z"; "$bin" add "$work/ours.7z" "$work/src" "${files[@]}"; }
# Our Add syncs the archive before it renames it into place; the equal-work peer syncs its too.
peer_add_sync() { peer_add && sync "$work/peer.7z"; }
peer_add >/dev/null; ours_add >/dev/null 2>&1  # warm the page cache
pa=$(best_of peer_add)
ps=$(best_of peer_add_sync)
oa=$(best_of ours_add)
7z t "$work/ours.7z" >/dev/null  # what we measured is a valid archive
pm_peer=$(peak_kb bash -c "cd '$work/src' && rm -f '$work/peer.7z' && 7z a -mx0 -ms=off '$work/peer.7z' ./*.sql")
pm_ours=$(peak_kb "$bin" add "$work/ours.7z" "$work/src" "${files[@]}")
rm -rf "$work/src" "$work/peer.7z" "$work/ours.7z"

# A 10,000-entry archive (small files in a few folders).
mkdir -p "$work/many"
python3 - "$work/many" "$entries" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    sub = os.path.join(d, "f%02d" % (i % 40))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "row_%05d.sql" % i), "w") as f:
        f.write("-- %d\n" % i)
PY
(cd "$work/many" && 7z a -mx0 "$work/many.7z" . >/dev/null)
peer_list() { 7z l "$work/many.7z"; }
ours_list() { "$bin" list "$work/many.7z"; }
peer_list >/dev/null; ours_list >/dev/null 2>&1
pl=$(best_of peer_list)
ol=$(best_of ours_list)

echo "cores: $(nproc); add: $size_mb MB in $nfiles files; list: $(7z l "$work/many.7z" | tail -1 | awk '{print $(NF-1)+$(NF-3)}') entries; best of $runs"
echo "add   peer (7z a -mx0 -ms=off): ${pa} ms (peak ${pm_peer} kB)   ours (Add): ${oa} ms (peak ${pm_ours} kB)"
echo "add   peer with its archive synced (7z a + sync FILE): ${ps} ms"
awk -v a="$oa" -v b="$ps" 'BEGIN{printf "add   ratio ours/peer, equal work (both synced): %.2f (target <= 1.2)\n", a/b}'
awk -v a="$oa" -v b="$pa" 'BEGIN{printf "add   ratio ours/peer as usually run (peer not synced): %.2f\n", a/b}'
echo "list  peer (7z l): ${pl} ms   ours (List): ${ol} ms"
awk -v a="$ol" -v b="$pl" 'BEGIN{printf "list  ratio ours/peer: %.2f (target <= 1.5)\n", a/b}'
