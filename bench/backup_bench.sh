#!/usr/bin/env bash
# Backup and restore benchmark: our commands against MariaDB's tools and 7-Zip on the same
# generated database and loopback server, in one run. Prints times, ratios and peak memory.
#
#   bench/backup_bench.sh [BUILD_DIR]      (SIZE_MB sets the database size, default 1024)
#
# 1. our backup (nine dump workers reading one moment: their snapshots opened under a global read
#    lock, whose hold it prints; the stored 7z archive written while they dump, synced, renamed
#    into place and checked whole, the dumps removed) against nine parallel `mariadb-dump db t` processes and
#    `7z a -mx0 -ms=off`: with equal work (the peer's archive synced, its dumps removed)
#    target <= 0.8x, as usually run (neither) target <= 1.0x; the same two rows for `mydumper -t 9`;
# 2. our restore of that archive (table files on several workers) against `7z x` and one `mariadb`
#    client fed the same files in the same order, target <= 0.3x; and against `myloader -t 9` on
#    mydumper's dump of the same database, target <= 0.8x;
# 3. peak memory of both commands (streaming workers: bounded, not the database's size).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${1:-}" != "--inner" ]; then
  # mydumper and myloader are this benchmark's peers only (Debian's package).
  if ! command -v mydumper >/dev/null; then
    sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mydumper || echo "mydumper not installed: its rows are left out"
  fi
  build="$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "$root/build")"
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  bin="$(mktemp -d "${TMPDIR:-/tmp}/backup-bench.XXXXXX")"
  trap 'rm -rf "$bin"' EXIT
  cmake --build "$build" --target bench_backup >/dev/null
  cp "$build/bench/bench_backup" "$bin/backup_bench"
  BACKUP_BENCH_BIN="$bin/backup_bench" WORK="$bin" "$root/scripts/with-servers" "$0" --inner
  exit $?
fi

size_mb="${SIZE_MB:-1024}"
echo "cores: $(nproc), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
S=(-h "$ORV_TEST_SRC_HOST" -P "$ORV_TEST_SRC_PORT" -u "$ORV_TEST_USER" "--password=$ORV_TEST_PASSWORD")
msrc() { mariadb --no-defaults --protocol=TCP --max-allowed-packet=1G "${S[@]}" "$@"; }
declare -A T M
measure() {  # measure NAME COMMAND: elapsed seconds and peak RSS (KB) of the command and its children
  local name="$1"; shift
  local out; out="$(mktemp)"
  /usr/bin/time -f "%e %M" -o "$out" bash -c "$*" >/dev/null
  read -r T["$name"] M["$name"] <"$out"
  rm -f "$out"
  printf '  %-34s %8.2f s  %8d KB peak\n' "$name" "${T[$name]}" "${M[$name]}"
}
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

# The database: twelve tables, a third of the bytes in blobs, the rest in narrow Thai rows.
msrc -e "CREATE DATABASE bk DEFAULT CHARSET utf8mb4"
rows=$(( size_mb * 1024 * 1024 / 12 / 2 / 200 ))
blobs=$(( size_mb * 1024 * 1024 / 12 / 2 / 65536 ))
for i in $(seq 1 12); do
  msrc bk -e "CREATE TABLE t$i (id int PRIMARY KEY, name varchar(60) CHARACTER SET tis620, note varchar(120),
    d datetime(6), amount decimal(14,2), b longblob) ENGINE=InnoDB;
    INSERT INTO t$i SELECT seq, CONCAT('ผู้ป่วย ', seq), CONCAT(MD5(seq), MD5(seq + 1), MD5(seq + 2)),
      '2024-01-01' + INTERVAL seq SECOND, seq / 7, NULL FROM seq_1_to_$rows;
    INSERT INTO t$i SELECT $rows + seq, 'blob', '', NULL, 0, REPEAT(UNHEX(MD5(seq)), 4096) FROM seq_1_to_$blobs;"
done
echo "database: $(msrc -N -e "SELECT ROUND(SUM(data_length) / 1048576) FROM information_schema.tables WHERE table_schema='bk'") MB in 12 tables"
# What earlier steps wrote reaches the disk before a row is timed (the server's dirty pages and
# the files' write-back), so that no row pays for the one before it: the generation before the
# first backup row, the peers' unsynced archives and dumps before the first restore row, each
# restore's pages before the next.
settle() {
  sync
  for _ in $(seq 1 120); do
    [ "$(msrc -N -e "SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_dirty'" | cut -f2)" -le 16 ] && break
    sleep 0.5
  done
  sync
}
settle

A="--host=$ORV_TEST_SRC_HOST --port=$ORV_TEST_SRC_PORT --user=$ORV_TEST_USER --password=$ORV_TEST_PASSWORD --protocol=TCP"
export A
mkdir -p "$WORK/ours" "$WORK/peer" "$WORK/mydumper"

echo "== backup"
export ORV_BENCH_DONE_FILE="$WORK/ours.done"
measure "ours" "'$BACKUP_BENCH_BIN' backup $ORV_TEST_SRC_HOST $ORV_TEST_SRC_PORT $ORV_TEST_USER '$ORV_TEST_PASSWORD' bk '$WORK/ours.7z' '$WORK/ours'"
unset ORV_BENCH_DONE_FILE
T["ours until done"]=$(cat "$WORK/ours.done")
printf '  %-34s %8.2f s  (the dumps are removed after it)\n' "ours until \"Backup done\"" "${T["ours until done"]}"
7z t "$WORK/ours.7z" >/dev/null
# The peers as usually run (archive left unsynced, dumps left behind), and with the work ours
# does: the archive synced to disk before it counts, the dumps removed.
dump9="cd '$WORK/peer' && for i in \$(seq 1 12); do echo t\$i; done |
  xargs -P 9 -I{} sh -c 'mariadb-dump --no-defaults $A bk {} > {}.sql' && 7z a -mx0 -ms=off '$WORK/peer.7z' ./*.sql >/dev/null"
measure "9 x mariadb-dump + 7z a" "rm -rf '$WORK/peer'/* '$WORK/peer.7z'; $dump9"
measure "9 x mariadb-dump + 7z a + sync + rm" "rm -rf '$WORK/peer'/* '$WORK/peer.7z'; $dump9 && sync '$WORK/peer.7z' && rm -f '$WORK/peer'/*.sql"
if command -v mydumper >/dev/null; then
  mydump="mydumper -h $ORV_TEST_SRC_HOST -P $ORV_TEST_SRC_PORT -u $ORV_TEST_USER -p '$ORV_TEST_PASSWORD' \
    -B bk -t 9 -o '$WORK/mydumper/out' && 7z a -mx0 -ms=off '$WORK/mydumper.7z' '$WORK/mydumper/out' >/dev/null"
  measure "mydumper -t 9 + 7z a" "rm -rf '$WORK/mydumper/out' '$WORK/mydumper.7z'; $mydump"
  measure "mydumper -t 9 + 7z a + sync + rm" "rm -rf '$WORK/mydumper/out' '$WORK/mydumper.7z'; $mydump && sync '$WORK/mydumper.7z' && rm -rf '$WORK/mydumper/out'"
  T["mydumper kept"]=1
  # The dump myloader restores below.
  eval "$mydump"
fi
echo "  ours / 9 x mariadb-dump + 7z a + sync + rm (equal work): $(ratio "${T[ours]}" "${T["9 x mariadb-dump + 7z a + sync + rm"]}") (target <= 0.8)"
if [ -n "${T["mydumper kept"]:-}" ]; then
  echo "  ours / mydumper -t 9 + 7z a + sync + rm (equal work):   $(ratio "${T[ours]}" "${T["mydumper -t 9 + 7z a + sync + rm"]}")"
  echo "  ours / mydumper -t 9 + 7z a (as usually run):           $(ratio "${T[ours]}" "${T["mydumper -t 9 + 7z a"]}")"
fi
echo "  ours / 9 x mariadb-dump + 7z a (as usually run):        $(ratio "${T[ours]}" "${T["9 x mariadb-dump + 7z a"]}") (target <= 1.0)"
echo "  ours until done / 9 x mariadb-dump + 7z a:              $(ratio "${T["ours until done"]}" "${T["9 x mariadb-dump + 7z a"]}")"
echo "== restore"
before=$(msrc -N bk -e "CHECKSUM TABLE $(seq -s, -f 't%g' 1 12)" | cut -f2 | tr '\n' ' ')
settle
measure "ours restore" "'$BACKUP_BENCH_BIN' restore $ORV_TEST_SRC_HOST $ORV_TEST_SRC_PORT $ORV_TEST_USER '$ORV_TEST_PASSWORD' bk '$WORK/ours.7z' '$WORK/ours'"
after=$(msrc -N bk -e "CHECKSUM TABLE $(seq -s, -f 't%g' 1 12)" | cut -f2 | tr '\n' ' ')
[ "$before" = "$after" ] || { echo "our restore differs from the source" >&2; exit 1; }
mkdir -p "$WORK/x"
settle
measure "7z x + mariadb (same files, order)" "7z x -y -bd -o'$WORK/x' '$WORK/ours.7z' >/dev/null &&
  for f in \$(ls '$WORK/x' | sort -f); do mariadb --no-defaults $A --max-allowed-packet=1G bk < '$WORK/x/'\$f || exit 1; done"
echo "  ours / 7z x + one mariadb client: $(ratio "${T["ours restore"]}" "${T["7z x + mariadb (same files, order)"]}") (target <= 0.3)"
if [ -n "${T["mydumper kept"]:-}" ]; then
  settle
  measure "myloader -t 9 on the mydumper dump" "myloader -h $ORV_TEST_SRC_HOST -P $ORV_TEST_SRC_PORT -u $ORV_TEST_USER -p '$ORV_TEST_PASSWORD' \
    -B bk -t 9 -o -d '$WORK/mydumper/out'"
  after=$(msrc -N bk -e "CHECKSUM TABLE $(seq -s, -f 't%g' 1 12)" | cut -f2 | tr '\n' ' ')
  [ "$before" = "$after" ] || { echo "myloader's restore differs from the source" >&2; exit 1; }
  echo "  ours / myloader -t 9: $(ratio "${T["ours restore"]}" "${T["myloader -t 9 on the mydumper dump"]}") (target <= 0.8)"
fi

# 4. The same restore rows on a schema of Sakila's shape (tables tied by foreign keys, a view over
#    a view and over a function, a trigger), at least a million rows: ours against `7z x` and one
#    `mariadb` client, target <= 0.5x, and against `myloader -t 9`, target <= 1.0x.
echo "== restore, foreign-key schema"
fk_rows=$(( size_mb * 1300 > 1000000 ? size_mb * 1300 : 1000000 ))
msrc -e "CREATE DATABASE fk DEFAULT CHARSET utf8mb4"
msrc fk -e "CREATE TABLE country (country_id int PRIMARY KEY, country varchar(50) NOT NULL) ENGINE=InnoDB;
  CREATE TABLE city (city_id int PRIMARY KEY, city varchar(50) NOT NULL, country_id int NOT NULL,
    CONSTRAINT fk_city_country FOREIGN KEY (country_id) REFERENCES country (country_id)) ENGINE=InnoDB;
  CREATE TABLE address (address_id int PRIMARY KEY, address varchar(50), district varchar(20), city_id int NOT NULL,
    phone varchar(20), CONSTRAINT fk_address_city FOREIGN KEY (city_id) REFERENCES city (city_id)) ENGINE=InnoDB;
  CREATE TABLE customer (customer_id int PRIMARY KEY, first_name varchar(45), last_name varchar(45), email varchar(50),
    address_id int NOT NULL, create_date datetime, KEY (last_name),
    CONSTRAINT fk_customer_address FOREIGN KEY (address_id) REFERENCES address (address_id)) ENGINE=InnoDB;
  CREATE TABLE rental (rental_id int PRIMARY KEY, rental_date datetime NOT NULL, customer_id int NOT NULL,
    return_date datetime, KEY (customer_id), KEY (rental_date),
    CONSTRAINT fk_rental_customer FOREIGN KEY (customer_id) REFERENCES customer (customer_id)) ENGINE=InnoDB;
  CREATE TABLE payment (payment_id int PRIMARY KEY, customer_id int NOT NULL, rental_id int, amount decimal(5,2) NOT NULL,
    payment_date datetime NOT NULL,
    CONSTRAINT fk_payment_rental FOREIGN KEY (rental_id) REFERENCES rental (rental_id) ON DELETE SET NULL,
    CONSTRAINT fk_payment_customer FOREIGN KEY (customer_id) REFERENCES customer (customer_id)) ENGINE=InnoDB;
  INSERT INTO country SELECT seq, CONCAT('ประเทศ ', seq) FROM seq_1_to_109;
  INSERT INTO city SELECT seq, CONCAT('city ', seq), 1 + seq MOD 109 FROM seq_1_to_600;
  INSERT INTO address SELECT seq, CONCAT(seq, ' ถนน'), 'district', 1 + seq MOD 600, '0800000000' FROM seq_1_to_$(( fk_rows / 20 ));
  INSERT INTO customer SELECT seq, CONCAT('ชื่อ', seq), CONCAT('สกุล', seq), CONCAT(seq, '@example.org'), 1 + seq MOD $(( fk_rows / 20 )),
    '2024-01-01' + INTERVAL seq MINUTE FROM seq_1_to_$(( fk_rows / 20 ));
  INSERT INTO rental SELECT seq, '2024-01-01' + INTERVAL seq MINUTE, 1 + seq MOD $(( fk_rows / 20 )),
    '2024-01-03' + INTERVAL seq MINUTE FROM seq_1_to_$(( fk_rows * 9 / 20 ));
  INSERT INTO payment SELECT seq, 1 + seq MOD $(( fk_rows / 20 )), seq, (seq MOD 1000) / 100, '2024-01-02' + INTERVAL seq MINUTE
    FROM seq_1_to_$(( fk_rows * 9 / 20 ));
  CREATE FUNCTION amount_label(a decimal(5,2)) RETURNS varchar(20) DETERMINISTIC RETURN IF(a >= 5, 'สูง', 'low');
  CREATE VIEW city_list AS SELECT ci.city_id, ci.city, co.country FROM city ci JOIN country co USING (country_id);
  CREATE VIEW customer_list AS SELECT cu.customer_id, cu.last_name, c.city, c.country FROM customer cu
    JOIN address a USING (address_id) JOIN city_list c ON c.city_id = a.city_id;
  CREATE VIEW payment_labels AS SELECT payment_id, amount_label(amount) AS label FROM payment;
  CREATE TRIGGER rental_date_bi BEFORE INSERT ON rental FOR EACH ROW SET NEW.return_date = IFNULL(NEW.return_date, NEW.rental_date);
  CREATE TABLE serial (name varchar(50) PRIMARY KEY, serial_no int); INSERT INTO serial VALUES ('backup_log_id', 1);
  CREATE TABLE system_backup_log (backup_log_id int PRIMARY KEY, backup_datetime datetime, backup_computer varchar(250),
    backup_filename varchar(250));"
fk_tables="country,city,address,customer,rental,payment"
echo "foreign-key schema: $(msrc -N fk -e "SELECT (SELECT COUNT(*) FROM country) + (SELECT COUNT(*) FROM city) + (SELECT COUNT(*) FROM address) + (SELECT COUNT(*) FROM customer) + (SELECT COUNT(*) FROM rental) + (SELECT COUNT(*) FROM payment)") rows in 6 tied tables"
mkdir -p "$WORK/fkours" "$WORK/fkx"
"$BACKUP_BENCH_BIN" backup $ORV_TEST_SRC_HOST $ORV_TEST_SRC_PORT $ORV_TEST_USER "$ORV_TEST_PASSWORD" fk "$WORK/fk.7z" "$WORK/fkours" >/dev/null
fk_before=$(msrc -N fk -e "CHECKSUM TABLE $fk_tables" | cut -f2 | tr '\n' ' ')
settle
measure "ours restore (fk)" "'$BACKUP_BENCH_BIN' restore $ORV_TEST_SRC_HOST $ORV_TEST_SRC_PORT $ORV_TEST_USER '$ORV_TEST_PASSWORD' fk '$WORK/fk.7z' '$WORK/fkours'"
[ "$fk_before" = "$(msrc -N fk -e "CHECKSUM TABLE $fk_tables" | cut -f2 | tr '\n' ' ')" ] || { echo "our restore of the foreign-key schema differs from the source" >&2; exit 1; }
settle
measure "7z x + mariadb (fk, same files, order)" "7z x -y -bd -o'$WORK/fkx' '$WORK/fk.7z' >/dev/null &&
  for f in \$(ls '$WORK/fkx' | sort -f); do mariadb --no-defaults $A --max-allowed-packet=1G fk < '$WORK/fkx/'\$f || exit 1; done"
echo "  ours / 7z x + one mariadb client (fk): $(ratio "${T["ours restore (fk)"]}" "${T["7z x + mariadb (fk, same files, order)"]}") (target <= 0.5)"
if [ -n "${T["mydumper kept"]:-}" ]; then
  mydumper -h $ORV_TEST_SRC_HOST -P $ORV_TEST_SRC_PORT -u $ORV_TEST_USER -p "$ORV_TEST_PASSWORD" -B fk -t 9 -G -E -R -o "$WORK/fkmydumper" >/dev/null
  settle
  measure "myloader -t 9 (fk)" "myloader -h $ORV_TEST_SRC_HOST -P $ORV_TEST_SRC_PORT -u $ORV_TEST_USER -p '$ORV_TEST_PASSWORD' \
    -B fk -t 9 -o -d '$WORK/fkmydumper'"
  [ "$fk_before" = "$(msrc -N fk -e "CHECKSUM TABLE $fk_tables" | cut -f2 | tr '\n' ' ')" ] || { echo "myloader's restore of the foreign-key schema differs" >&2; exit 1; }
  echo "  ours / myloader -t 9 (fk): $(ratio "${T["ours restore (fk)"]}" "${T["myloader -t 9 (fk)"]}") (target <= 1.0)"
fi
echo "  peak memory: backup $(( ${M[ours]} / 1024 )) MB, restore $(( ${M["ours restore"]} / 1024 )) MB"
echo "cores: $(nproc), load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows there)"
