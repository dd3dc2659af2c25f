# Sourced: starts and stops private MariaDB servers on loopback.
#   orv_start_server NAME HOST PORT|auto [extra mariadbd options...]
#     sets ORV_SERVER_PORT to the port it listens on; data and socket under $ORV_SERVERS_DIR/NAME
#   orv_stop_servers     stops every server this shell started
#   orv_sql NAME SQL     runs SQL as the server's administrator over its socket
#   orv_stop_stale NAME  stops a server an earlier run left behind (by its pid file)
# ORV_SERVERS_DIR must be set to a private folder before the first start.

ORV_SERVER_PIDS=()
# The all-privileges account of each server is the user who runs this script (socket
# authentication): "root" for root, the login name for anyone else.
ORV_SERVER_ADMIN="$(id -un)"
export ORV_SERVER_ADMIN
# mariadbd lives in /usr/sbin, which is not on an ordinary user's PATH.
ORV_MARIADBD="$(command -v mariadbd || echo /usr/sbin/mariadbd)"

orv_port_free() {  # HOST PORT
  ! (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

orv_pick_port() {  # HOST
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    if orv_port_free "$1" "$p"; then echo "$p"; return 0; fi
  done
  return 1
}

orv_start_server() {
  local name="$1" host="$2" port="$3"; shift 3
  local dir="$ORV_SERVERS_DIR/$name"
  # A private temporary folder: the servers' temporary tables never meet other programs' files.
  mkdir -p "$dir/data" "$dir/tmp"
  local userarg=()
  [ "$(id -u)" -eq 0 ] && userarg=(--user=root)
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --auth-root-authentication-method=socket \
      --auth-root-socket-user="$ORV_SERVER_ADMIN" --skip-test-db "${userarg[@]}" >"$dir/install.log" 2>&1 \
      || { cat "$dir/install.log" >&2; return 1; }
  fi
  local tries=0
  while :; do
    local p="$port"
    [ "$port" = auto ] && p="$(orv_pick_port "$host")"
    "$ORV_MARIADBD" --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$dir/sock" --pid-file="$dir/pid" \
      --bind-address="$host" --port="$p" --max-allowed-packet=1G --skip-name-resolve \
      --innodb-buffer-pool-size=256M --innodb-log-file-size=256M --innodb-flush-log-at-trx-commit=2 \
      --log-error="$dir/error.log" "${userarg[@]}" "$@" </dev/null >/dev/null 2>&1 &
    local pid=$!
    for _ in $(seq 1 300); do
      if [ -S "$dir/sock" ] && mariadb --no-defaults -S "$dir/sock" -u "$ORV_SERVER_ADMIN" -e 'select 1' >/dev/null 2>&1; then
        ORV_SERVER_PIDS+=("$pid")
        ORV_SERVER_PORT="$p"
        echo "$pid" >"$dir/server.pid"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    tries=$((tries + 1))
    if [ "$port" != auto ] || [ $tries -ge 5 ]; then
      echo "server $name did not start on $host:$p:" >&2
      tail -n 20 "$dir/error.log" >&2
      return 1
    fi
  done
}

orv_sql() {  # NAME SQL
  mariadb --no-defaults -S "$ORV_SERVERS_DIR/$1/sock" -u "$ORV_SERVER_ADMIN" -e "$2"
}

orv_stop_servers() {
  local pid
  for pid in "${ORV_SERVER_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${ORV_SERVER_PIDS[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ORV_SERVER_PIDS=()
}

orv_stop_stale() {  # NAME: a server an earlier run left running under $ORV_SERVERS_DIR/NAME (its script was
  # killed outright) is stopped; its pid file goes, silently, whether or not that server still runs.
  local pidfile="$ORV_SERVERS_DIR/$1/server.pid" pid cmdline
  [ -f "$pidfile" ] || return 0
  pid="$(cat "$pidfile" 2>/dev/null || true)"
  case "$pid" in ''|*[!0-9]*) pid="" ;; esac
  # A pid file whose server has ended (or whose pid another program now has) is only removed.
  cmdline=""
  [ -z "$pid" ] || cmdline="$( { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null || true)"
  if [ -n "$cmdline" ] && printf '%s\n' "$cmdline" | grep -qF -- "--datadir=$ORV_SERVERS_DIR/$1/data "; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pidfile"
}
