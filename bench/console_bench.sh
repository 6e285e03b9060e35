#!/usr/bin/env bash
# The console's pages over a ledger of 100,000 rows, a section of make bench: the built
# service with the console on, against the benchmark's MariaDB, each page asked for in turn
# (one request at a time, the pages interleaved) by a client on loopback.
#
#   console_bench.sh BUILD_DIR DB_DIR ROWS_FILE
#
# The ledger: 1,000 notices, 999 of 80 recipients and one of 20,080 (whose target lists them
# all), recorded over the last 14 days in every state. Appends one row per page to ROWS_FILE: its slowest answer in ms beside
# the goal of 200 ms (lower is better: a ratio below 1 meets it), with its median.
# Environment: NOTICE_BENCH_CONSOLE_ROUNDS (requests per page, default 40).
set -euo pipefail

build=$1
db_dir=$2
rows=$3
src_dir=$(cd "$(dirname "$0")/.." && pwd)
rounds=${NOTICE_BENCH_CONSOLE_ROUNDS:-40}
work=$build/bench-console
pid=''

# shellcheck source=../scripts/mariadb.sh
source "$src_dir/scripts/mariadb.sh"
# shellcheck source=lib.sh
source "$src_dir/bench/lib.sh"

die() {
  echo "console_bench: $*" >&2
  [ -s "$work/stderr.log" ] && tail -n 20 "$work/stderr.log" >&2
  exit 1
}
finish() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}
trap finish EXIT

[ -x "$build/apiserver" ] || die "$build/apiserver not found (make build builds it)"
sql() {
  "$(mariadb_client)" --no-defaults --socket="$(cat "$db_dir/socket")" -u"$(cat "$db_dir/user")" \
    -p"$(cat "$db_dir/password")" "$(cat "$db_dir/database")" -e "$1"
}

echo "bench: console pages over 100,000 ledger rows..." >&2
# Period notices (remind type 3): no push job touches them while the pages are timed. The
# service's own start adds any index the ledger lacks.
sql "TRUNCATE TABLE message; TRUNCATE TABLE message_type; TRUNCATE TABLE delivery;
INSERT INTO message_type (type_name, sys_name, remind_type_id, remind_type, template_id)
  VALUES ('发货通知', 'shop', 3, 'period', 'TPL-bench'), ('账单提醒', 'billing', 3, 'period', 'TPL-2');
INSERT INTO message (msg_type_id, remind_type_id, msg_content, target, create_at, update_at)
  SELECT 1 + seq % 2, 3,
         '{\"data\":{\"first\":{\"color\":\"\",\"value\":\"Your order has shipped\"}},\"template_id\":\"TPL-bench\"}',
         '[]', NOW() - INTERVAL (1000 - seq) * 20 MINUTE, '0000-00-00'
  FROM seq_1_to_1000;
INSERT INTO delivery (message_id, \`cycle\`, \`position\`, openid, state, errcode, errmsg, msgid,
                      recorded_at, sent_at, finished_at)
  SELECT IF(seq < 79920, 1 + seq DIV 80, 1000), '2026-01-01',
         IF(seq < 79920, seq MOD 80, seq - 79920), CONCAT('openid-', seq),
         ELT(1 + seq MOD 20, 'delivered','delivered','delivered','delivered','delivered',
             'delivered','delivered','delivered','delivered','delivered','delivered','delivered',
             'sent','sent','sent','failed','failed','blocked','system_failed','pending'),
         IF(seq MOD 20 IN (15, 16), 43004, 0), IF(seq MOD 20 IN (15, 16), 'require subscribe', 'ok'),
         seq, NOW() - INTERVAL (100000 - seq) * 12 SECOND, NOW(), NULL
  FROM seq_0_to_99999;
UPDATE message SET target = (SELECT JSON_ARRAYAGG(openid) FROM delivery WHERE message_id = 1000)
  WHERE id = 1000;" || die "filling the ledger failed"

rm -rf "$work"
mkdir -p "$work"
port=$(mariadb_free_port)
ops_port=$(mariadb_free_port)
while [ "$ops_port" = "$port" ]; do ops_port=$(mariadb_free_port); done
cat >"$work/conf.toml" <<CONF
listen = "127.0.0.1:$port"
[db]
dsn = "$(cat "$db_dir/dsn")"
active = 16
idle = 16
[log]
level = "error"
stdout = true
$(bench_wx_table)
[ops]
listen = "127.0.0.1:$ops_port"
console_user = "bench"
console_password = "bench-password"
CONF
(cd "$work" && exec "$build/apiserver" -conf "$work/conf.toml" >"$work/stdout.log" \
  2>"$work/stderr.log") &
pid=$!
for _ in $(seq 1 200); do
  curl -s -o /dev/null "http://127.0.0.1:$ops_port/healthz" && break
  kill -0 "$pid" 2>/dev/null || die "the service stopped at start"
  sleep 0.05
done

python3 - "$ops_port" "$rounds" "$rows" <<'PY'
import base64, http.client, statistics, sys, time

port, rounds, rows = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
pages = ["/console/", "/console/notices", "/console/notices?state=system_failed&type=2",
         "/console/notice?id=1000", "/console/notice?id=1000&page=50", "/console/notice?id=500",
         "/console/types"]
auth = {"Authorization": "Basic " + base64.b64encode(b"bench:bench-password").decode()}
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
took = {p: [] for p in pages}
for n in range(rounds + 3):  # three warm-up rounds
    for p in pages:
        start = time.perf_counter()
        conn.request("GET", p, headers=auth)
        r = conn.getresponse()
        body = r.read()
        ms = (time.perf_counter() - start) * 1000
        if r.status != 200 or b"data-" not in body and p != "/console/types":
            sys.exit("console_bench: %s answered %d" % (p, r.status))
        if n >= 3:
            took[p].append(ms)
with open(rows, "a") as out:
    for p in pages:
        t = sorted(took[p])
        worst, median = t[-1], statistics.median(t)
        label = ("console GET %s, 100,000 ledger rows, slowest of %d answers in ms (median %.1f ms; "
                 "yardstick: goal; lower is better)" % (p, len(t), median))
        out.write("%s\t%.1f\t200\t%.2f\n" % (label, worst, worst / 200))
        sys.stderr.write("bench: %s\t%.1f\t200\t%.2f\n" % (label, worst, worst / 200))
PY
