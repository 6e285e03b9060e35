#!/usr/bin/env python3
"""Push runs at scale, a section of make bench: the built service against a durable MariaDB
and the C++ platform stand-in (bench/standin.cc) answering each send after 10 ms.

    scale.py BUILD_DIR ROWS_FILE [SCENARIO ...]

Each scenario posts its notices through the API (an instance whose jobs never run), then starts
an instance that sends them at [push] concurrency, and reads from /proc: the run's sends a
second beside the ideal (concurrency / 10 ms), the processor time per send of the service and of
MariaDB (including the server's purge after the run), the service's peak memory (VmHWM of the
sending instance), and from the stand-in that every recipient was sent to once. Scenarios:
RECIPIENTSxNOTICES@CONCURRENCY (10000x1@64), and kill:1000000@64 (the service killed with
SIGKILL mid-run, then started again: every recipient once, at most one repeat a slot). Appends
table rows (benchmark <TAB> figure <TAB> yardstick <TAB> ratio) to ROWS_FILE and prints a
summary. Environment: NOTICE_BENCH_SCALE (the scenarios, when none is given);
NOTICE_BENCH_PERF=FILE records a profile of the sending instance with perf (NOTICE_BENCH_PERF_ARGS
instead of "record -F 499 -g", NOTICE_BENCH_PERF_DB=1 for the database server instead)."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LATENCY_MS = 10
DEFAULT = ("10000x1@64 100000x1@64 1000000x1@64 100000x1000@64 10000x1@256 1000000x1@256 "
           "kill:1000000@64")
TICKS = os.sysconf("SC_CLK_TCK")


def die(text):
    print("scale: " + text, file=sys.stderr)
    sys.exit(1)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def vm_hwm_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Database:
    """A private durable MariaDB server (the tests' settings, but every commit flushed and a
    buffer pool that holds a million ledger rows)."""

    def __init__(self, work):
        self.dir = os.path.join(work, "db")
        self.sock = os.path.join(self.dir, "mysql.sock")
        self.port = free_port()
        data = os.path.join(self.dir, "data")
        os.makedirs(data)
        self.pidfile = os.path.join(self.dir, "pid")
        script = ('source "$1/scripts/mariadb.sh" && mariadb_init "$2" "$3/install.log" && '
                  'mariadb_start "$2" "$4" "$5" "$3/error.log" "$6" '
                  '--innodb-flush-log-at-trx-commit=1 --innodb-buffer-pool-size=1G '
                  '--innodb-log-file-size=512M')
        subprocess.run(["bash", "-c", script, "bash", SRC, data, self.dir, self.sock,
                        str(self.port), self.pidfile], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(data, "mariadbd.pid")) as f:
            self.pid = int(f.read().strip())
        self.client = shutil.which("mariadb") or shutil.which("mysql")
        self.sql("CREATE USER 'notice'@'%' IDENTIFIED BY 'notice-bench-pw'; "
                 "GRANT ALL PRIVILEGES ON *.* TO 'notice'@'%';", db="")

    def sql(self, text, db="notice"):
        args = [self.client, "--no-defaults", "--socket=" + self.sock, "-uroot"]
        if db:
            args.append(db)
        subprocess.run(args, input=text.encode(), check=True)

    def fresh(self):
        self.sql("DROP DATABASE IF EXISTS notice; CREATE DATABASE notice CHARACTER SET utf8mb4 "
                 "COLLATE utf8mb4_general_ci;", db="")
        with open(os.path.join(SRC, "deploy", "schema.sql")) as f:
            self.sql(f.read())

    def dsn(self):
        return "notice:notice-bench-pw@tcp(127.0.0.1:%d)/notice?parseTime=true" % self.port

    def quiet(self):
        """Waits (at most 60 s) until the server's own work after a run (purge) is done."""
        last = cpu_seconds(self.pid)
        for _ in range(60):
            time.sleep(1)
            now = cpu_seconds(self.pid)
            if now - last < 0.02:
                return
            last = now

    def stop(self):
        subprocess.run(["bash", "-c", 'source "$1/scripts/mariadb.sh" && mariadb_stop "$2"',
                        "bash", SRC, self.pidfile])


class Standin:
    def __init__(self, build, work):
        port_file = os.path.join(work, "standin.port")
        self.proc = subprocess.Popen([os.path.join(build, "bench", "standin"), port_file,
                                      str(LATENCY_MS), "4"])
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.05)
        self.port = int(open(port_file).read())

    def call(self, method, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request(method, path)
        body = c.getresponse().read()
        c.close()
        return json.loads(body)

    def stats(self):
        return self.call("GET", "/_standin/stats")

    def reset(self):
        self.call("POST", "/_standin/reset")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Service:
    """The built service on a free port, its output thrown away (each send writes three
    lines)."""

    def __init__(self, build, work, db, standin, concurrency, schedule, name):
        self.port = free_port()
        conf = os.path.join(work, name + ".toml")
        with open(conf, "w") as f:
            f.write('listen = "127.0.0.1:%d"\n' % self.port)
            f.write('[db]\ndsn = "%s"\nactive = 32\nidle = 32\n' % db.dsn())
            f.write('[wx]\nappid = "wx0123456789abcdef"\nsecret = "bench-secret"\n'
                    'token = "bench-token"\naes_key = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG"\n'
                    'qrcode_url = "http://127.0.0.1:9/q"\nbinding_url = "http://127.0.0.1:9/b"\n'
                    'api_url = "http://127.0.0.1:%d"\n' % standin.port)
            f.write('[push]\nconcurrency = %d\ninstant_schedule = "%s"\n' % (concurrency, schedule))
            f.write('[http]\nmax_body = %d\n' % (64 << 20))
        env = dict(os.environ, TMPDIR=work)
        self.err = open(os.path.join(work, name + ".stderr"), "wb")
        self.proc = subprocess.Popen([os.path.join(build, "apiserver"), "-conf", conf],
                                     stdout=subprocess.DEVNULL, stderr=self.err, env=env)
        for _ in range(200):
            if self.proc.poll() is not None:
                die("the service ended at its start; see " + self.err.name)
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.started = time.time()

    def post(self, path, body):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        c.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        c.close()
        if r.status != 200:
            die("POST %s: %d %s" % (path, r.status, data[:200]))
        return json.loads(data)

    def stop(self, kill=False):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
        self.proc.wait()
        self.err.close()


def targets(notices, recipients, prefix):
    """The notices' target lists, as JSON texts."""
    per = recipients // notices
    for n in range(notices):
        yield json.dumps(["%s-%07d-%07d" % (prefix, n, i) for i in range(per)])


def post_all(build, work, db, standin, recipients, notices, prefix):
    """Posts the notices through an instance whose jobs do not run now; the intake's peak memory
    and the post time of the largest body."""
    svc = Service(build, work, db, standin, 1, "0 0 0 1 1 *", "intake")
    svc.post("/notice/msgtype", json.dumps({"type_name": "bench", "remind_type_id": 1,
                                            "remind_type": "instant", "template_id": "TPL-BENCH"}))
    took = 0.0
    biggest = 0
    for target in targets(notices, recipients, prefix):
        body = ('{"msg_type_id":1,"target":%s,"keys":["first","keyword1"],"content":'
                '[{"value":"Your order has shipped","color":"#173177"},{"value":"A<B & C",'
                '"color":""}]}' % target)
        start = time.time()
        svc.post("/notice/message", body.encode())
        took = max(took, time.time() - start)
        biggest = max(biggest, len(body))
    hwm = vm_hwm_mb(svc.proc.pid)
    svc.stop()
    return hwm, took, biggest


def await_sends(standin, want, limit):
    until = time.time() + limit
    while time.time() < until:
        s = standin.stats()
        if s["sends"] >= want:
            return s
        time.sleep(0.05)
    die("the stand-in got %d sends of %d within %d s" % (standin.stats()["sends"], want, limit))


def scenario(build, work, db, standin, spec):
    kill = spec.startswith("kill:")
    if kill:
        spec = spec[5:]
    shape, concurrency = spec.split("@")
    concurrency = int(concurrency)
    recipients, notices = (int(x) for x in shape.split("x")) if "x" in shape else (int(shape), 1)
    db.fresh()
    standin.reset()
    intake_mb, post_s, body = post_all(build, work, db, standin, recipients, notices, "o")
    db.quiet()
    cpu_db = cpu_seconds(db.pid)
    svc = Service(build, work, db, standin, concurrency, "* * * * * *", "run")
    cpu_svc = cpu_seconds(svc.proc.pid)
    activation = float(int(svc.started) + 1)  # the first whole second after the start
    ideal = concurrency * 1000.0 / LATENCY_MS
    limit = 60 + 3 * recipients / ideal
    result = {"spec": spec, "want": recipients, "notices": notices,
              "concurrency": concurrency, "intake_mb": intake_mb, "post_s": post_s, "body": body}
    if kill:
        await_sends(standin, recipients // 3, limit)
        svc.stop(kill=True)
        result["killed_at"] = standin.stats()["sends"]
        # The killed run's lease runs out within 30 s; then a new instance sends the rest.
        svc = Service(build, work, db, standin, concurrency, "* * * * * *", "run-again")
        until = time.time() + limit + 60
        while time.time() < until:
            s = standin.stats()
            if s["recipients"] >= recipients:
                break
            time.sleep(0.2)
        time.sleep(2)  # anything sent twice after the last new recipient shows too
        s = standin.stats()
        svc.stop()
        result.update(s)
        return result
    perf = None
    if os.environ.get("NOTICE_BENCH_PERF"):  # a profile of the sending instance, for a look
        what = os.environ.get("NOTICE_BENCH_PERF_ARGS", "record -F 499 -g").split()
        target = db.pid if os.environ.get("NOTICE_BENCH_PERF_DB") else svc.proc.pid
        perf = subprocess.Popen(["perf"] + what + ["-p", str(target),
                                 "-o", os.environ["NOTICE_BENCH_PERF"]],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first = await_sends(standin, 1, limit)
    result["plan_s"] = cpu_seconds(svc.proc.pid) - cpu_svc  # reading and recording, about
    result["db_plan_s"] = cpu_seconds(db.pid) - cpu_db
    s = await_sends(standin, recipients, limit)
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    took = s["last_at_ms"] / 1000.0 - activation
    result["hwm_mb"] = vm_hwm_mb(svc.proc.pid)
    result["svc_us"] = (cpu_seconds(svc.proc.pid) - cpu_svc) * 1e6 / recipients
    svc.stop()
    db.quiet()
    result["db_us"] = (cpu_seconds(db.pid) - cpu_db) * 1e6 / recipients
    result["rate"] = recipients / took
    result["ideal"] = ideal
    result.update(s)
    return result


def main():
    if len(sys.argv) < 3:
        die("usage: scale.py BUILD_DIR ROWS_FILE [SCENARIO ...]")
    build, rows_file = os.path.abspath(sys.argv[1]), sys.argv[2]
    specs = sys.argv[3:] or os.environ.get("NOTICE_BENCH_SCALE", DEFAULT).split()
    work = tempfile.mkdtemp(prefix="scale-", dir=build)
    db = standin = None
    results = []
    try:
        db = Database(work)
        standin = Standin(build, work)
        for spec in specs:
            print("scale: %s ..." % spec, file=sys.stderr, flush=True)
            r = scenario(build, work, db, standin, spec)
            results.append(r)
            print("scale: " + json.dumps(r), file=sys.stderr, flush=True)
    finally:
        if standin:
            standin.stop()
        if db:
            db.stop()
        shutil.rmtree(work, ignore_errors=True)
    with open(rows_file, "a") as out:
        for r in results:
            what = "%d recipients in %s at concurrency %d" % (
                r["want"], "one notice" if r["notices"] == 1 else "%d notices" % r["notices"],
                r["concurrency"])
            if "killed_at" in r:
                out.write("push kill -9 at %d of %s: recipients sent / repeated (at most %d)\t%d / %d"
                          "\t%d\t%.2f\n" % (r["killed_at"], what, r["concurrency"], r["recipients"],
                                           r["repeated"], r["concurrency"],
                                           r["repeated"] / r["concurrency"]))
                continue
            missed = r["want"] - r["recipients"]
            out.write("push %s: sends/s (ideal)\t%.0f\t%.0f\t%.2f\n" %
                      (what, r["rate"], r["ideal"], r["rate"] / r["ideal"]))
            out.write("push %s: service, MariaDB us of CPU a send\t%.0f\t%.0f\t\n" %
                      (what, r["svc_us"], r["db_us"]))
            out.write("push %s: service peak MB while sending (intake peak MB)\t%.0f\t%.0f\t\n" %
                      (what, r["hwm_mb"], r["intake_mb"]))
            out.write("push %s: recipients sent, repeated\t%d\t%d\t%s\n" %
                      (what, r["recipients"], r["repeated"], "ok" if r["repeated"] == 0 and
                       r["sends"] == r["want"] and missed == 0 else "FAULT"))
        # The cost a send of the largest notice beside the smallest's, at each concurrency.
        single = [r for r in results if r["notices"] == 1 and "killed_at" not in r]
        for c in sorted({r["concurrency"] for r in single}):
            at = sorted((r for r in single if r["concurrency"] == c), key=lambda r: r["want"])
            if len(at) < 2 or at[0]["want"] == at[-1]["want"]:
                continue
            small, large = at[0], at[-1]
            for key, who in (("svc_us", "service"), ("db_us", "MariaDB")):
                out.write("push %s CPU a send, %d recipients beside %d (concurrency %d)\t%.0f"
                          "\t%.0f\t%.2f\n" % (who, large["want"], small["want"], c, large[key],
                                              small[key], large[key] / max(small[key], 1e-9)))


if __name__ == "__main__":
    main()
