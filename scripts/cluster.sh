#!/usr/bin/env bash
# A three-node MariaDB Galera cluster on loopback, for trying the service on a cluster and for
# the cluster tests. Debian's mariadb-server and galera-4 (make deps installs them).
#
#   scripts/cluster.sh start          fresh data, three nodes, the database and schema; prints
#                                     a DSN per node
#   scripts/cluster.sh stop           stops every node (by pid) and removes the data
#   scripts/cluster.sh status         each node's state as the node reports it
#   scripts/cluster.sh kill N         kill -9 of node N (1-3), as a machine's loss
#   scripts/cluster.sh rejoin N       starts a killed node again from its recovered position,
#                                     so that it rejoins by an incremental transfer
#
# Where: CLUSTER_DIR (default .local/cluster under the project). Each node has its data,
# socket, logs and four loopback ports (SQL, group, incremental and full transfer) under
# CLUSTER_DIR/nodeN; start also writes CLUSTER_DIR/env and CLUSTER_DIR/nodeN/dsn. Every failure
# exits non-zero with the reason.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=mariadb.sh
source "$src_dir/scripts/mariadb.sh"

dir=${CLUSTER_DIR:-$src_dir/.local/cluster}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
nodes=(1 2 3)
db=notice user=notice password=${CLUSTER_PASSWORD:-notice-cluster-pw}
[[ $password =~ ^[A-Za-z0-9._-]+$ ]] || { echo "cluster: CLUSTER_PASSWORD: letters, digits, . _ - only" >&2; exit 2; }

die() {
  echo "cluster: $*" >&2
  exit 1
}

node_dir() { echo "$dir/node$1"; }
port_of() { cat "$(node_dir "$1")/$2"; }

# The full transfer (rsync) of a root-run server writes as the user nobody on the joining
# node, which must be able to reach its data directory: when CLUSTER_DIR lies under a folder
# that nobody cannot enter (a private temporary folder, say), the data goes to a folder of its
# own under /var/tmp instead.
data_dir() {
  local n=$1 base
  base=$(node_dir "$n")
  if [ "$(id -u)" -eq 0 ] && ! setpriv --reuid=nobody --regid=nogroup --clear-groups \
    test -x "$dir" 2>/dev/null; then
    base="/var/tmp/notice-galera-$(printf '%s' "$dir" | sha1sum | cut -c1-12)/node$n"
  fi
  echo "$base/data"
}

provider() {
  local p
  for p in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so \
    /usr/lib/x86_64-linux-gnu/galera/libgalera_smm.so; do
    [ -f "$p" ] && { echo "$p"; return 0; }
  done
  die "libgalera_smm.so not found (make deps installs galera-4)"
}

status_of() {
  local n=$1 client
  client=$(mariadb_client) || return 1
  "$client" --no-defaults --socket="$(cat "$(node_dir "$n")/socket")" -uroot -N -B \
    --connect-timeout=2 -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', \
'wsrep_local_state_comment', 'wsrep_cluster_status', 'wsrep_cluster_size')" 2>/dev/null |
    awk '{printf "%s=%s ", $1, $2}'
}

synced() {
  local s
  s=$(status_of "$1") || return 1
  [[ $s == *"wsrep_local_state_comment=Synced"* && $s == *"wsrep_ready=ON"* &&
    $s == *"wsrep_cluster_status=Primary"* ]]
}

wait_synced() {
  local n=$1 seconds=$2 _
  for _ in $(seq 1 $((seconds * 4))); do
    synced "$n" && return 0
    sleep 0.25
  done
  echo "node $n is not synced after $seconds s: $(status_of "$n" || echo 'no answer')" >&2
  tail -n 30 "$(node_dir "$n")/error.log" >&2
  return 1
}

group_address() {
  local n list=
  for n in "${nodes[@]}"; do list+="${list:+,}127.0.0.1:$(port_of "$n" group_port)"; done
  echo "gcomm://$list"
}

# Starts node n with extra server options and waits until it answers.
run_node() {
  local n=$1 nd data
  shift
  nd=$(node_dir "$n")
  data=$(data_dir "$n")
  mariadb_start "$data" "$(cat "$nd/socket")" "$(port_of "$n" sql_port)" "$nd/error.log" \
    "$nd/pid" --wsrep-on=ON --wsrep-provider="$(provider)" \
    --wsrep-cluster-address="$(group_address)" --wsrep-cluster-name=notice-local \
    --wsrep-node-name="node$n" --wsrep-node-address=127.0.0.1 \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(port_of "$n" group_port);ist.recv_addr=127.0.0.1:$(port_of "$n" ist_port);gcache.recover=no" \
    --wsrep-sst-receive-address="127.0.0.1:$(port_of "$n" sst_port)" --wsrep-sst-method=rsync \
    --binlog-format=ROW --innodb-autoinc-lock-mode=2 "$@"
}

# An empty data directory for node n, which then joins with a full copy.
empty_data() {
  local data
  data=$(data_dir "$1")
  rm -rf "$data"
  mkdir -p "$data"
  if [ "$(id -u)" -eq 0 ]; then chown nobody "$data"; fi
}

stop_node() {
  local n=$1 nd
  nd=$(node_dir "$n")
  [ -f "$nd/pid" ] || return 0
  mariadb_stop "$nd/pid" "$(data_dir "$n")"
}

cmd=${1:-}
case "$cmd" in
  start)
    for n in "${nodes[@]}"; do stop_node "$n"; done
    # A start that fails part-way stops the nodes it started.
    trap 'if [ $? -ne 0 ]; then for n in 3 2 1; do stop_node "$n" || true; done; fi' EXIT
    for n in "${nodes[@]}"; do
      nd=$(node_dir "$n")
      data=$(data_dir "$n")
      rm -rf "$nd" "$(dirname "$data")"
      mkdir -p "$nd" "$(dirname "$data")"
      for p in sql_port group_port ist_port sst_port; do mariadb_free_port >"$nd/$p"; done
      mariadb_socket_path "$nd" >"$nd/socket" || die "no usable path for node $n's socket"
      rm -f "$(cat "$nd/socket")"
    done
    # The first node starts the cluster on a data directory of its own; the others join with
    # an empty one and receive a full copy.
    mariadb_init "$(data_dir 1)" "$(node_dir 1)/install.log" || die "mariadb-install-db failed"
    if [ "$(id -u)" -eq 0 ]; then
      for n in "${nodes[@]}"; do
        mkdir -p "$(data_dir "$n")"
        chown -R nobody "$(dirname "$(data_dir "$n")")"
      done
    fi
    run_node 1 --wsrep-new-cluster || die "node 1 did not start (log: $(node_dir 1)/error.log)"
    wait_synced 1 60 || die "node 1 did not start the cluster"
    client=$(mariadb_client) || die "mariadb client not found"
    "$client" --no-defaults --socket="$(cat "$(node_dir 1)/socket")" -uroot <<SQL ||
CREATE DATABASE $db CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER '$user'@'%' IDENTIFIED BY '$password';
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'%' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
SQL
      die "creating the database failed"
    "$client" --no-defaults --socket="$(cat "$(node_dir 1)/socket")" -uroot "$db" \
      <"$src_dir/deploy/schema.sql" || die "loading deploy/schema.sql failed"
    for n in 2 3; do
      run_node "$n" || die "node $n did not start (log: $(node_dir "$n")/error.log)"
      wait_synced "$n" 120 || die "node $n did not join"
    done
    : >"$dir/env"
    for n in "${nodes[@]}"; do
      dsn="$user:$password@tcp(127.0.0.1:$(port_of "$n" sql_port))/$db?parseTime=true"
      echo "$dsn" >"$(node_dir "$n")/dsn"
      echo "CLUSTER_NODE${n}_DSN='$dsn'" >>"$dir/env"
      echo "CLUSTER_NODE${n}_PORT=$(port_of "$n" sql_port)" >>"$dir/env"
      echo "CLUSTER_NODE${n}_SOCKET='$(cat "$(node_dir "$n")/socket")'" >>"$dir/env"
      echo "node $n: $dsn"
    done
    ;;
  stop)
    for n in 3 2 1; do stop_node "$n"; done
    for n in "${nodes[@]}"; do
      [ -d "$(node_dir "$n")" ] || continue
      rm -rf "$(dirname "$(data_dir "$n")")"
      [ -f "$(node_dir "$n")/socket" ] && rm -f "$(cat "$(node_dir "$n")/socket")"
      rm -rf "$(node_dir "$n")"
    done
    case $(data_dir 1) in /var/tmp/notice-galera-*) rmdir "$(dirname "$(dirname "$(data_dir 1)")")" 2>/dev/null || true ;; esac
    rm -f "$dir/env"
    ;;
  status)
    for n in "${nodes[@]}"; do
      if [ -f "$(node_dir "$n")/pid" ] && pid=$(mariadb_running "$(node_dir "$n")/pid"); then
        echo "node $n (pid $pid, port $(port_of "$n" sql_port)): $(status_of "$n" || echo 'no answer')"
      else
        echo "node $n: not running"
      fi
    done
    ;;
  kill)
    n=${2:-}
    [[ $n =~ ^[123]$ ]] || die "usage: $0 kill 1|2|3"
    pid=$(mariadb_running "$(node_dir "$n")/pid") || die "node $n is not running"
    kill -9 "$pid"
    for _ in $(seq 1 100); do
      mariadb_running "$(node_dir "$n")/pid" >/dev/null || exit 0
      sleep 0.05
    done
    die "node $n (pid $pid) still runs 5 seconds after kill -9"
    ;;
  rejoin)
    n=${2:-}
    [[ $n =~ ^[123]$ ]] || die "usage: $0 rejoin 1|2|3"
    nd=$(node_dir "$n")
    mariadb_running "$nd/pid" >/dev/null && die "node $n is running"
    # Its own transfer ports are bound again only now: fresh ones, in case others took them
    # meanwhile (the donor learns them from the node's request).
    for p in ist_port sst_port; do mariadb_free_port >"$nd/$p"; done
    mariadbd=$(mariadb_find_bin mariadbd mysqld) || exit 1
    # The position the killed node had reached, so that it receives only what it missed.
    # shellcheck disable=SC2046
    "$mariadbd" --no-defaults $(mariadb_user_opt) --datadir="$(data_dir "$n")" \
      --tmpdir="$(mariadb_tmpdir "$(data_dir "$n")")" --wsrep-on=ON \
      --wsrep-provider="$(provider)" --wsrep-cluster-address="$(group_address)" \
      --wsrep-sst-method=rsync --binlog-format=ROW --innodb-autoinc-lock-mode=2 \
      --log-error="$nd/recover.log" --wsrep-recover >/dev/null 2>&1 || true
    position=$(sed -n 's/.*WSREP: Recovered position: *\([^ ]*\).*/\1/p' "$nd/recover.log" \
      2>/dev/null | tail -n 1 || true)
    if ! run_node "$n" ${position:+--wsrep-start-position="$position"}; then
      # A data directory that a kill left unusable: the node joins again with a full copy.
      echo "cluster: node $n did not start from its position $position; it rejoins with a full copy" >&2
      empty_data "$n"
      run_node "$n" || die "node $n did not start (log: $nd/error.log)"
    fi
    wait_synced "$n" 120 || die "node $n did not rejoin"
    ;;
  *)
    echo "usage: $0 start|stop|status|kill N|rejoin N" >&2
    exit 2
    ;;
esac
