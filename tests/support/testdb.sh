#!/usr/bin/env bash
# A throwaway MariaDB server for the tests and benchmarks.
#
#   testdb.sh start DIR   fresh data directory under DIR, a free loopback port, schema loaded
#   testdb.sh stop DIR    stops the server (by its pid) and removes its data
#   testdb.sh down DIR    stops the server but keeps its data, port and socket
#   testdb.sh up DIR      starts the server again after down
#
# start writes into DIR: port, socket, database, user, password, dsn (TCP, parseTime=true),
# pid and env (the same as shell assignments). Every failure exits non-zero with the reason.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|down|up DIR" >&2
  exit 2
fi
src_dir=$(cd "$(dirname "$0")/../.." && pwd)
# The server is known by its data directory's path: the same absolute form in every command.
if [ -d "$dir" ]; then dir=$(cd "$dir" && pwd); fi

die() {
  echo "testdb: $*" >&2
  if [ -f "$dir/error.log" ]; then
    echo "--- last lines of $dir/error.log:" >&2
    tail -n 30 "$dir/error.log" >&2
  fi
  exit 1
}

# shellcheck source=../../scripts/mariadb.sh
source "$src_dir/scripts/mariadb.sh"

run_server() {
  mariadb_start "$dir/data" "$(cat "$dir/socket")" "$(cat "$dir/port")" "$dir/error.log" \
    "$dir/pid" || die "the server did not start"
}

stop_server() {
  mariadb_stop "$dir/pid" "$dir/data"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_server
    rm -rf "$dir/data" "$dir/error.log"
    [ -f "$dir/socket" ] && rm -rf "$(dirname "$(cat "$dir/socket")")"/mysql.sock*
    mkdir -p "$dir/data"

    mariadb_init "$dir/data" "$dir/install.log" || die "mariadb-install-db failed"
    sock=$(mariadb_socket_path "$dir") || die "no usable path for the server's socket"
    echo "$sock" >"$dir/socket"
    mariadb_free_port >"$dir/port" || die "no free port"
    run_server

    port=$(cat "$dir/port")
    client=$(mariadb_client) || die "mariadb client not found"
    db=notice user=notice password=notice-test-pw
    "$client" --no-defaults --socket="$sock" -uroot <<SQL || die "creating the database failed"
CREATE DATABASE $db CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER '$user'@'%' IDENTIFIED BY '$password';
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'%' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
SQL
    "$client" --no-defaults --socket="$sock" -uroot "$db" <"$src_dir/deploy/schema.sql" ||
      die "loading deploy/schema.sql failed"

    echo "$db" >"$dir/database"
    echo "$user" >"$dir/user"
    echo "$password" >"$dir/password"
    dsn="$user:$password@tcp(127.0.0.1:$port)/$db?parseTime=true"
    echo "$dsn" >"$dir/dsn"
    cat >"$dir/env" <<ENV
TESTDB_PORT=$port
TESTDB_SOCKET='$sock'
TESTDB_DATABASE=$db
TESTDB_USER=$user
TESTDB_PASSWORD=$password
TESTDB_DSN='$dsn'
ENV
    echo "testdb: MariaDB on 127.0.0.1:$port and $sock (pid $(cat "$dir/pid")), database $db"
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    stop_server
    rm -rf "$dir/data"
    [ -f "$dir/socket" ] && rm -f "$(cat "$dir/socket")"
    echo "testdb: stopped"
    ;;
  down)
    stop_server
    ;;
  up)
    [ -d "$dir/data" ] || die "no data directory in $dir (run start first)"
    if mariadb_running "$dir/pid" "$dir/data" >/dev/null; then exit 0; fi
    run_server
    ;;
  *)
    echo "usage: $0 start|stop|down|up DIR" >&2
    exit 2
    ;;
esac
