# shellcheck shell=bash
# A private MariaDB server run by the current user, with its data in a directory of ours.
# Sourced by tests/support/testdb.sh (throwaway test databases) and scripts/run.sh (the local
# database of `make run`), so that both run the server the same way.
#
#   mariadb_init DATADIR LOG                  creates an empty data directory
#   mariadb_start DATADIR SOCKET PORT LOG PIDFILE [OPTION...]
#                                             starts the server detached and waits until it
#                                             answers; PORT empty: unix socket only, no TCP;
#                                             OPTIONs are added to the server's own
#   mariadb_stop PIDFILE [DATADIR]            stops the server named by PIDFILE, if running
#   mariadb_running PIDFILE [DATADIR]         prints the pid when the server is running (with
#                                             DATADIR: the server of that data directory)
#   mariadb_client                            path of the command-line client
#   mariadb_free_port                         a free TCP port on 127.0.0.1
#   mariadb_socket_path DIR                   DIR/mysql.sock, or a short stable path when that
#                                             is too long for a unix socket
#
# And two helpers for any process this project starts (run.sh uses them for its others):
#   pidfile_running PIDFILE TEXT...           prints the pid of PIDFILE when that process runs
#                                             and its command line contains every TEXT
#   stop_process PID NAME SECONDS             SIGTERM, then SIGKILL after SECONDS
#
# Each function prints the reason to standard error and returns non-zero on failure.

mariadb_find_bin() {
  local b d
  for b in "$@"; do
    for d in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      [ -x "$d/$b" ] && { echo "$d/$b"; return 0; }
    done
    command -v "$b" 2>/dev/null && return 0
  done
  echo "$1 not found (make deps installs mariadb-server and mariadb-client)" >&2
  return 1
}

mariadb_client() { mariadb_find_bin mariadb mysql; }

# As root the server must be told to stay root; otherwise it runs as the calling user.
mariadb_user_opt() {
  if [ "$(id -u)" -eq 0 ]; then echo "--user=root"; fi
}

mariadb_free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

mariadb_socket_path() {
  local dir=$1 sock
  sock="$dir/mysql.sock"
  # Unix socket paths are limited to about 100 bytes; fall back to a private directory under
  # /tmp whose name is derived from DIR, so that it stays the same from one run to the next.
  # That name can be guessed: a directory someone else made there first is refused.
  if [ ${#sock} -gt 100 ]; then
    local sum private
    sum=$(printf '%s' "$dir" | sha1sum | cut -c1-12)
    private="/tmp/notice-mariadb-$(id -u)-$sum"
    mkdir -m 0700 "$private" 2>/dev/null || true
    if [ -L "$private" ] || [ ! -d "$private" ] || [ ! -O "$private" ] ||
      [ -n "$(find "$private" -maxdepth 0 -perm /022)" ]; then
      echo "$private is not a private directory of this user (someone else's, a link, or" \
        "writable by others): remove it, or use a shorter path than $dir" >&2
      return 1
    fi
    sock="$private/mysql.sock"
  fi
  echo "$sock"
}

# The server's own scratch directory, beside its data: /tmp is shared with every other program
# on the machine, and a temporary table file removed there under the server fails its start.
mariadb_tmpdir() {
  echo "$(dirname "$1")/tmp"
}

mariadb_init() {
  local datadir=$1 log=$2 install_db
  install_db=$(mariadb_find_bin mariadb-install-db mysql_install_db) || return 1
  mkdir -p "$datadir" "$(mariadb_tmpdir "$datadir")"
  # shellcheck disable=SC2046
  if ! "$install_db" --no-defaults $(mariadb_user_opt) --datadir="$datadir" \
    --tmpdir="$(mariadb_tmpdir "$datadir")" \
    --auth-root-authentication-method=normal --skip-test-db >"$log" 2>&1; then
    cat "$log" >&2
    echo "mariadb-install-db failed (log: $log)" >&2
    return 1
  fi
}

# A pid file outlives its process (a reboot, a kill -9), and its pid may by then belong to an
# unrelated program: only a process whose command line is the one expected counts. The command
# line is read with its arguments separated by single spaces and a space at the end.
pidfile_running() {
  local pidfile=$1 pid cmdline text
  shift
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || return 1
  for text in "$@"; do
    [[ $cmdline == *"$text"* ]] || return 1
  done
  echo "$pid"
}

stop_process() {
  local pid=$1 name=$2 seconds=$3 _
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 $((seconds * 4))); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.25
  done
  echo "$name (pid $pid) did not stop within $seconds seconds, killing it" >&2
  kill -9 "$pid" 2>/dev/null || true
}

# The server as mariadb_start runs it: its binary, and the data directory when given.
mariadb_running() {
  local pidfile=$1 datadir=${2:-} mariadbd
  mariadbd=$(mariadb_find_bin mariadbd mysqld 2>/dev/null) || return 1
  pidfile_running "$pidfile" "$mariadbd --no-defaults " ${datadir:+"--datadir=$datadir "}
}

mariadb_start() {
  local datadir=$1 sock=$2 port=$3 log=$4 pidfile=$5
  shift 5
  local mariadbd admin net_opts
  mariadbd=$(mariadb_find_bin mariadbd mysqld) || return 1
  admin=$(mariadb_find_bin mariadb-admin mysqladmin) || return 1
  if [ -n "$port" ]; then
    net_opts=(--port="$port" --bind-address=127.0.0.1)
  else
    net_opts=(--skip-networking)
  fi
  rm -f "$sock" "$pidfile"
  mkdir -p "$(mariadb_tmpdir "$datadir")"
  # UTC, so that the times the service writes (UTC by default) compare right with NOW().
  # Detached from the caller's session and output: CTest does not wait for it, and a Ctrl-C
  # in the terminal reaches the caller, which stops the server in order.
  # shellcheck disable=SC2046
  setsid "$mariadbd" --no-defaults $(mariadb_user_opt) \
    --datadir="$datadir" --tmpdir="$(mariadb_tmpdir "$datadir")" --socket="$sock" "${net_opts[@]}" \
    --pid-file="$datadir/mariadbd.pid" --log-error="$log" \
    --sql-mode=STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION \
    --default-time-zone=+00:00 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --skip-name-resolve --max-connections=500 --performance-schema=OFF \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=48M \
    --innodb-flush-log-at-trx-commit=2 --skip-log-bin "$@" \
    </dev/null >>"$log" 2>&1 &
  local pid=$!
  echo "$pid" >"$pidfile"

  local _
  for _ in $(seq 1 240); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the MariaDB server exited during start-up; last lines of $log:" >&2
      tail -n 20 "$log" >&2
      rm -f "$pidfile"
      return 1
    fi
    if "$admin" --no-defaults --socket="$sock" -uroot --connect-timeout=2 ping >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.25
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$pidfile"
  echo "the MariaDB server did not answer within 60 seconds; last lines of $log:" >&2
  tail -n 20 "$log" >&2
  return 1
}

mariadb_stop() {
  local pidfile=$1 datadir=${2:-} pid
  if pid=$(mariadb_running "$pidfile" "$datadir"); then
    stop_process "$pid" "the MariaDB server" 60
  fi
  rm -f "$pidfile"
}
