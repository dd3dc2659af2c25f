#!/usr/bin/env bash
# The statement splitter alone (null executor) over a generated dump of SIZE_MB (default 1000)
# megabytes: megabytes per CPU-second of ours, beside md5sum over the same file as a reference
# for reading it at all. Target: at least 300 MB/s per core.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
size="${SIZE_MB:-1000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/orv-sqlbench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
bin="$("$here/sql_build.sh" "$work/sql_bench")"
python3 "$here/sql_gen.py" "$size" "$work/dump.sql"
bytes=$(stat -c %s "$work/dump.sql")
cpu() { /usr/bin/time -f "%U %S %M" "$@" 2>&1 >/dev/null | tail -1; }
read -r u s mem < <(cpu "$bin" split "$work/dump.sql")
read -r pu ps pmem < <(cpu md5sum "$work/dump.sql")
python3 - "$bytes" "$u" "$s" "$mem" "$pu" "$ps" <<'PY'
import sys
b, u, s, mem, pu, ps = map(float, sys.argv[1:])
ours = b / 1e6 / max(u + s, 1e-9)
peer = b / 1e6 / max(pu + ps, 1e-9)
print(f"cores {__import__('os').cpu_count()}  file {b/1e6:.0f} MB")
print(f"splitter: {ours:.0f} MB per CPU-second (peak {mem/1024:.0f} MB)  target 300: {ours/300:.2f}x")
print(f"md5sum:   {peer:.0f} MB per CPU-second  ratio splitter/md5sum {ours/peer:.2f}")
PY
