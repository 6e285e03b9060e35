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

die() {
  echo "testdb: $*" >&2
  if [ -f "$dir/error.log" ]; then
    echo "--- last lines of $dir/error.log:" >&2
    tail -n 30 "$dir/error.log" >&2
  fi
  exit 1
}

find_bin() {
  for b in "$@"; do
    for d in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      [ -x "$d/$b" ] && { echo "$d/$b"; return 0; }
    done
    command -v "$b" 2>/dev/null && return 0
  done
  return 1
}

server_pid() {
  [ -f "$dir/pid" ] || return 1
  local pid
  pid=$(cat "$dir/pid")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

run_server() {
  local mariadbd port sock user_opt=()
  mariadbd=$(find_bin mariadbd mysqld) || die "mariadbd not found (make deps installs mariadb-server)"
  port=$(cat "$dir/port")
  sock=$(cat "$dir/socket")
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  rm -f "$sock" "$dir/pid"
  # Detached from the caller's session and output, so that CTest does not wait for it.
  setsid "$mariadbd" --no-defaults "${user_opt[@]}" \
    --datadir="$dir/data" --socket="$sock" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" \
    --sql-mode=STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION \
    --default-time-zone=+00:00 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --skip-name-resolve --max-connections=500 --performance-schema=OFF \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=48M \
    --innodb-flush-log-at-trx-commit=2 --skip-log-bin \
    </dev/null >>"$dir/error.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/pid"

  local admin
  admin=$(find_bin mariadb-admin mysqladmin) || die "mariadb-admin not found"
  for _ in $(seq 1 240); do
    kill -0 "$pid" 2>/dev/null || die "the server exited during start-up"
    if "$admin" --no-defaults --socket="$sock" -uroot --connect-timeout=2 ping >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.25
  done
  kill -9 "$pid" 2>/dev/null || true
  die "the server did not answer within 60 seconds"
}

stop_server() {
  local pid
  pid=$(server_pid) || { rm -f "$dir/pid"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 240); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$dir/pid"; return 0; }
    sleep 0.25
  done
  echo "testdb: server $pid did not stop in 60 seconds, killing it" >&2
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/pid"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_server
    rm -rf "$dir/data" "$dir/error.log"
    [ -f "$dir/socket" ] && rm -rf "$(dirname "$(cat "$dir/socket")")"/mysql.sock*
    mkdir -p "$dir/data"

    install_db=$(find_bin mariadb-install-db mysql_install_db) ||
      die "mariadb-install-db not found (make deps installs mariadb-server)"
    user_opt=()
    [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
    "$install_db" --no-defaults "${user_opt[@]}" --datadir="$dir/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; die "mariadb-install-db failed"; }

    # Unix socket paths are limited to about 100 bytes.
    sock="$dir/mysql.sock"
    if [ ${#sock} -gt 100 ]; then
      sock="$(mktemp -d /tmp/notice-testdb.XXXXXX)/mysql.sock"
    fi
    echo "$sock" >"$dir/socket"
    free_port >"$dir/port" || die "no free port"
    run_server

    port=$(cat "$dir/port")
    client=$(find_bin mariadb mysql) || die "mariadb client not found"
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
    if server_pid >/dev/null; then exit 0; fi
    run_server
    ;;
  *)
    echo "usage: $0 start|stop|down|up DIR" >&2
    exit 2
    ;;
esac
