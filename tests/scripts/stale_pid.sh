#!/usr/bin/env bash
# The demo's start (scripts/run) meets the pid files its last servers left: a server that has
# ended, a pid another program has taken since, a file that holds no number, and a server still
# running from a run that was killed outright. Only the last is stopped; every file goes, and
# nothing is printed.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$here/scripts/servers.sh"
ORV_SERVERS_DIR="$(mktemp -d)"
trap 'rm -rf "$ORV_SERVERS_DIR"' EXIT
fail=0
check() {  # WHAT CONDITION...
  local what="$1"; shift
  if ! "$@"; then echo "FAIL: $what" >&2; fail=1; fi
}

# An ended server: its pid no longer exists.
mkdir -p "$ORV_SERVERS_DIR/ended"
sh -c 'exit 0' & dead=$!; wait "$dead"
echo "$dead" >"$ORV_SERVERS_DIR/ended/server.pid"
# Another program's pid: left running.
mkdir -p "$ORV_SERVERS_DIR/reused"
sleep 30 & other=$!
echo "$other" >"$ORV_SERVERS_DIR/reused/server.pid"
# Not a number.
mkdir -p "$ORV_SERVERS_DIR/garbage"
echo '../../self' >"$ORV_SERVERS_DIR/garbage/server.pid"
# A stale server: its command line names its data folder.
mkdir -p "$ORV_SERVERS_DIR/stale/data"
# Not a child of this script (a server of a killed run is not): started from a subshell that ends.
( perl -e '$0 = shift; sleep 30' "mariadbd --no-defaults --datadir=$ORV_SERVERS_DIR/stale/data --port=1" \
    </dev/null >/dev/null 2>&1 & echo $! >"$ORV_SERVERS_DIR/stale/server.pid" )
stale="$(cat "$ORV_SERVERS_DIR/stale/server.pid")"
sleep 0.2

out="$( { for n in ended reused garbage stale; do orv_stop_stale "$n"; done; } 2>&1)"
check "nothing printed (got: $out)" test -z "$out"
for n in ended reused garbage stale; do
  check "the pid file of $n removed" test ! -e "$ORV_SERVERS_DIR/$n/server.pid"
done
check "another program's process left running" kill -0 "$other"
check "the stale server stopped" bash -c "! kill -0 $stale 2>/dev/null"
kill "$other" "$stale" 2>/dev/null; wait 2>/dev/null
exit $fail
