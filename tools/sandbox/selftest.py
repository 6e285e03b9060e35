#!/usr/bin/env python3
"""Checks the sandbox's own timing, connection and token behaviour, which the C++ tests rely on
without testing: delayed answers served in parallel, hanging connections released, the stable
token's lifetime, and the sending limits (the day's quota, busy answers, refusals, the repeat
guard). Runs in about 10 s on loopback:  python3 tools/sandbox/selftest.py"""

import hashlib
import http.client
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox.py")
SEND = "/cgi-bin/message/template/send"
STABLE = "/cgi-bin/stable_token"
QUOTA_GET = "/cgi-bin/openapi/quota/get"
CLEAR_QUOTA = "/cgi-bin/clear_quota"
USER_GET = "/cgi-bin/user/get"
TAG_GET = "/cgi-bin/user/tag/get"
LIFETIME = 2  # --expires-in, seconds: short, so that a token's expiry can be awaited


class SandboxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen(
            [sys.executable, SANDBOX, "--port=0", "--appid=wxA", "--secret=S",
             "--expires-in=%d" % LIFETIME, "--watch-parent"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        cls.port = int(cls.proc.stdout.readline())

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        _, err = cls.proc.communicate(timeout=10)
        cls.proc.stdout.close()
        cls.proc.stderr.close()
        assert "Traceback" not in err, err

    def setUp(self):
        self.call("POST", "/_fake/reset")

    def call(self, method, path, body=None):
        """(status, decoded JSON or raw bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, None if body is None else json.dumps(body))
            r = conn.getresponse()
            data = r.read()
        finally:
            conn.close()
        try:
            return r.status, json.loads(data)
        except ValueError:
            return r.status, data

    def script(self, path, queue=(), default=None):
        status, _ = self.call("POST", "/_fake/script",
                              {"path": path, "queue": list(queue), "default": default})
        self.assertEqual(status, 200)

    def token(self):
        return self.call("GET", "/cgi-bin/token?grant_type=client_credential&appid=wxA&secret=S"
                         )[1]["access_token"]

    def stable(self, force=None):
        body = {"grant_type": "client_credential", "appid": "wxA", "secret": "S"}
        if force is not None:
            body["force_refresh"] = force
        return self.call("POST", STABLE, body)[1]

    def send(self, token, **msg):
        return self.call("POST", SEND + "?access_token=" + token,
                         dict({"touser": "o", "template_id": "t"}, **msg))[1]

    def limits(self, **limits):
        status, _ = self.call("POST", "/_fake/limits", limits)
        self.assertEqual(status, 200)

    def quota(self, token):
        return self.call("POST", QUOTA_GET + "?access_token=" + token,
                         {"cgi_path": SEND})[1]

    def hung_request(self, path):
        conn = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        conn.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        return conn

    def threads(self):
        """The sandbox's thread count once it stops changing (handlers end asynchronously)."""
        def count():
            with open("/proc/%d/status" % self.proc.pid) as f:
                return int(next(ln for ln in f if ln.startswith("Threads:")).split()[1])
        last = count()
        for _ in range(50):
            time.sleep(0.1)
            now = count()
            if now == last:
                return now
            last = now
        return last

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def test_delayed_builtin_sends_run_in_parallel_with_distinct_msgids(self):
        token = self.token()
        self.script(SEND, default={"builtin": True, "delay_ms": 500})
        answers = []
        lock = threading.Lock()

        def one():
            a = self.send(token)
            with lock:
                answers.append(a)
        workers = [threading.Thread(target=one) for _ in range(64)]
        start = time.monotonic()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        took = time.monotonic() - start
        self.assertEqual([a["errcode"] for a in answers], [0] * 64)
        self.assertEqual(len({a["msgid"] for a in answers}), 64)
        # One after another they would take 32 s.
        self.assertTrue(0.5 <= took < 5, took)
        self.assertEqual(self.send("wrong")["errcode"], 40001)  # still the built-in token check

    def test_delayed_answer_is_recorded_on_arrival(self):
        self.script("/slow", [{"status": 503, "body": {"errcode": -1}, "delay_ms": 600}])
        result = []
        waiting = threading.Thread(target=lambda: result.append(self.call("GET", "/slow")))
        start = time.monotonic()
        waiting.start()
        time.sleep(0.3)
        self.assertEqual(len(self.call("GET", "/_fake/requests?path=/slow")[1]), 1)
        waiting.join()
        self.assertGreaterEqual(time.monotonic() - start, 0.6)
        self.assertEqual(result, [(503, {"errcode": -1})])

    def test_hang_holds_without_spinning_until_the_client_or_a_reset_closes(self):
        base = self.threads()
        self.script("/hang", default={"hang": True})
        conn = self.hung_request("/hang")
        conn.settimeout(0.5)
        self.assertRaises(socket.timeout, conn.recv, 1)
        self.assertEqual(self.threads(), base + 1)
        before = self.cpu_ticks()
        time.sleep(1)
        self.assertLess(self.cpu_ticks() - before, 10)  # a spinning handler takes ~100
        conn.close()
        self.assertEqual(self.threads(), base)

        conns = [self.hung_request("/hang") for _ in range(3)]
        self.assertEqual(self.threads(), base + 3)
        self.call("POST", "/_fake/reset")
        for c in conns:
            self.assertEqual(c.recv(1), b"")  # closed, unanswered
            c.close()
        self.assertEqual(self.threads(), base)

    def test_reset_cuts_a_delay_short_without_answering(self):
        self.script("/slow", default={"delay_ms": 10000, "body": "late"})
        conn = self.hung_request("/slow")
        time.sleep(0.2)
        start = time.monotonic()
        self.call("POST", "/_fake/reset")
        self.assertEqual(conn.recv(1), b"")
        self.assertLess(time.monotonic() - start, 2)
        conn.close()

    def test_malformed_answers_are_refused(self):
        for answer in [{"delay_ms": -1}, {"delay_ms": "5"}, {"hang": 1}, {"builtin": "yes"}, 5]:
            status, _ = self.call("POST", "/_fake/script", {"path": "/x", "queue": [answer]})
            self.assertEqual(status, 400, answer)

    def test_stable_token_lifetime_and_force_refresh(self):
        plain = self.token()
        first = self.stable()
        self.assertEqual(first["expires_in"], LIFETIME)
        self.assertEqual(self.stable(False)["access_token"], first["access_token"])
        self.assertEqual(self.send(first["access_token"])["errcode"], 0)
        forced = self.stable(True)
        self.assertNotEqual(forced["access_token"], first["access_token"])
        self.assertEqual(self.send(first["access_token"])["errcode"], 40001)
        self.assertEqual(self.stable(True)["errcode"], 45011)  # within 30 s
        self.assertEqual(self.stable()["access_token"], forced["access_token"])
        time.sleep(LIFETIME + 0.1)
        self.assertEqual(self.send(forced["access_token"])["errcode"], 42001)
        renewed = self.stable()
        self.assertNotIn(renewed["access_token"], (first["access_token"],
                                                   forced["access_token"]))
        self.assertEqual(self.send(renewed["access_token"])["errcode"], 0)
        self.assertEqual(self.send(plain)["errcode"], 0)  # the other kind is untouched

    def test_stable_token_errors(self):
        good = {"grant_type": "client_credential", "appid": "wxA", "secret": "S"}
        for change, errcode in [({"grant_type": "password"}, 40002), ({"appid": "wxB"}, 40013),
                                ({"secret": "T"}, 40125), ({"force_refresh": "yes"}, 47001)]:
            self.assertEqual(self.call("POST", STABLE, {**good, **change})[1]["errcode"], errcode,
                             change)

    def test_revoke(self):
        plain, stable = self.token(), self.stable()["access_token"]
        self.assertEqual(self.call("POST", "/_fake/revoke", {"token": plain}),
                         (200, {"ok": True, "revoked": 1}))
        self.assertEqual(self.send(plain)["errcode"], 40001)
        self.assertEqual(self.send(stable)["errcode"], 0)
        self.assertEqual(self.call("POST", "/_fake/revoke", {"token": plain})[0], 404)
        self.call("POST", "/_fake/revoke", {"all": True})
        self.assertEqual(self.send(stable)["errcode"], 40001)
        self.assertNotEqual(self.stable()["access_token"], stable)


    def test_the_days_quota_its_reading_and_its_clearing(self):
        token = self.token()
        self.assertEqual(self.quota(token), {"errcode": 0, "errmsg": "ok", "quota": {
            "daily_limit": 100000, "used": 0, "remain": 100000}})
        self.limits(daily_quota=3)
        self.assertEqual([self.send(token)["errcode"] for _ in range(5)], [0, 0, 0, 45009, 45009])
        self.assertEqual(self.quota(token)["quota"], {"daily_limit": 3, "used": 3, "remain": 0})
        self.assertEqual(self.quota("wrong")["errcode"], 40001)
        self.assertEqual(self.call("POST", QUOTA_GET + "?access_token=" + token,
                                   {"cgi_path": "/cgi-bin/other"})[1]["errcode"], 76021)
        self.assertEqual(len(self.call("GET", "/_fake/delivered")[1]), 3)
        clear = CLEAR_QUOTA + "?access_token=" + token
        self.assertEqual(self.call("POST", clear, {"appid": "wxB"})[1]["errcode"], 40013)
        self.assertEqual(self.call("POST", clear, {"appid": "wxA"})[1],
                         {"errcode": 0, "errmsg": "ok"})
        self.assertEqual(self.quota(token)["quota"]["remain"], 3)
        self.assertEqual(self.send(token)["errcode"], 0)
        for _ in range(9):
            self.call("POST", clear, {"appid": "wxA"})
        self.assertEqual(self.call("POST", clear, {"appid": "wxA"})[1]["errcode"], 48006)
        self.limits(used=3)
        self.assertEqual(self.send(token)["errcode"], 45009)
        # A reset restores the options' limits, the quota unused.
        self.call("POST", "/_fake/reset")
        token = self.token()
        self.assertEqual(self.quota(token)["quota"]["remain"], 100000)

    def test_the_follower_list_and_a_tags_followers_in_pages(self):
        token = self.token()
        status, shown = self.call("POST", "/_fake/followers",
                                  {"generate": {"prefix": "f-", "count": 20001}})
        self.assertEqual((status, shown["total"]), (200, 20001))
        pages, after = [], ""
        for _ in range(5):
            page = self.call("GET", USER_GET + "?access_token=%s&next_openid=%s" %
                             (token, urllib.parse.quote(after)))[1]
            pages.append((page["total"], page["count"], page["next_openid"]))
            if not page["next_openid"]:
                break
            self.assertEqual(page["data"]["openid"][0], "f-%06d" % (len(pages) * 10000 - 10000))
            after = page["next_openid"]
        self.assertEqual(pages, [(20001, 10000, "f-009999"), (20001, 10000, "f-019999"),
                                 (20001, 1, "")])
        # A page that starts after the last follower holds none.
        self.assertEqual(self.call("GET", USER_GET + "?access_token=%s&next_openid=f-020000" %
                                   token)[1], {"total": 20001, "count": 0, "next_openid": ""})
        self.assertEqual(self.call("GET", USER_GET + "?access_token=bad")[1]["errcode"], 40001)
        # A tag's followers; a follower who leaves the list leaves its tags.
        self.call("POST", "/_fake/followers", {"tag": 7, "add": ["f-000001", "f-000002"]})
        self.call("POST", "/_fake/followers", {"remove": ["f-000002"]})
        tag = self.call("POST", TAG_GET + "?access_token=" + token,
                        {"tagid": 7, "next_openid": ""})[1]
        self.assertEqual(tag, {"count": 1, "data": {"openid": ["f-000001"]}, "next_openid": ""})
        self.assertEqual(self.call("POST", TAG_GET + "?access_token=" + token,
                                   {"tagid": 8})[1]["errcode"], 45159)
        self.assertEqual(self.call("GET", "/_fake/followers")[1],
                         {"total": 20000, "tags": {"7": 1}})
        self.assertEqual(self.call("POST", "/_fake/followers", {"tag": "x"})[0], 400)

    def test_busy_above_a_number_of_sends_in_flight(self):
        token = self.token()
        self.limits(busy_above=4)
        self.script(SEND, default={"builtin": True, "delay_ms": 300})
        answers, lock = [], threading.Lock()

        def one():
            a = self.send(token)
            with lock:
                answers.append(a["errcode"])
        workers = [threading.Thread(target=one) for _ in range(10)]
        for w in workers:
            w.start()
            time.sleep(0.01)  # all arrive within the first answer's delay
        for w in workers:
            w.join()
        self.assertEqual(sorted(answers), [-1] * 6 + [0] * 4)
        shown = self.call("GET", "/_fake/limits")[1]
        self.assertEqual((shown["busy_answers"], shown["max_in_flight"]), (6, 5))
        self.assertEqual(shown["used"], 4)
        self.assertEqual(self.send(token)["errcode"], 0)  # one at a time is never busy

    def test_refused_recipients_and_templates(self):
        token = self.token()
        self.limits(refuse={"left": 43004, "bad": 40003, "blocker": 43019},
                    refused_templates=["TPL-X"])
        self.assertEqual(self.send(token, touser="left"),
                         {"errcode": 43004, "errmsg": "require subscribe"})
        self.assertEqual(self.send(token, touser="bad")["errcode"], 40003)
        self.assertEqual(self.send(token, touser="blocker")["errcode"], 43019)
        self.assertEqual(self.send(token, template_id="TPL-X"),
                         {"errcode": 40037, "errmsg": "invalid template_id"})
        self.assertEqual(self.send(token, touser="stays")["errcode"], 0)
        self.assertEqual([d["touser"] for d in self.call("GET", "/_fake/delivered")[1]],
                         ["stays"])
        for bad in [{"refuse": {"x": 45009}}, {"busy_above": 0}, {"daily_quota": 0},
                    {"repeat_guard": 1}, {"refused_templates": "TPL"}, {"used": -1}, [1]]:
            status, _ = self.call("POST", "/_fake/limits", bad)
            self.assertEqual(status, 400, bad)

    def test_the_repeat_guard_drops_a_repeat_and_answers_as_the_first_send(self):
        token = self.token()
        first = self.send(token, touser="o1", client_msg_id="m-1")
        self.assertEqual(self.send(token, touser="o1", client_msg_id="m-1")["errcode"], 0)
        self.assertEqual(len(self.call("GET", "/_fake/delivered")[1]), 2)  # off: both go
        self.limits(repeat_guard=True)
        first = self.send(token, touser="o1", client_msg_id="m-2")
        again = self.send(token, touser="o1", client_msg_id="m-2")
        other = self.send(token, touser="o2", client_msg_id="m-2")
        self.assertEqual(again, first)
        self.assertNotEqual(other["msgid"], first["msgid"])
        self.send(token, touser="o1")  # without an id, never dropped
        self.send(token, touser="o1")
        delivered = self.call("GET", "/_fake/delivered")[1]
        self.assertEqual([(d["touser"], d["client_msg_id"]) for d in delivered],
                         [("o1", "m-1"), ("o1", "m-1"), ("o1", "m-2"), ("o2", "m-2"),
                          ("o1", None), ("o1", None)])
        self.assertEqual(delivered[2]["msgid"], first["msgid"])
        self.assertIn('"client_msg_id": "m-2"', delivered[2]["body"])


class OptionsTest(unittest.TestCase):
    """The sending limits set on the command line, kept across a reset."""

    def test_options_set_the_limits(self):
        proc = subprocess.Popen(
            [sys.executable, SANDBOX, "--port=0", "--watch-parent", "--daily-quota=7",
             "--busy-above=2", "--refuse=o-left=43004", "--refuse-template=TPL-X",
             "--repeat-guard"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.terminate(), proc.wait(10), proc.stdout.close()))
        port = int(proc.stdout.readline())
        for _ in range(2):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/_fake/limits")
            shown = json.loads(conn.getresponse().read())
            self.assertEqual({k: shown[k] for k in ("daily_quota", "busy_above", "refuse",
                                                     "refused_templates", "repeat_guard")},
                             {"daily_quota": 7, "busy_above": 2, "refuse": {"o-left": 43004},
                              "refused_templates": ["TPL-X"], "repeat_guard": True})
            conn.request("POST", "/_fake/limits", json.dumps({"daily_quota": 9}))
            conn.getresponse().read()
            conn.request("POST", "/_fake/reset", "")
            conn.getresponse().read()
            conn.close()
        bad = subprocess.run([sys.executable, SANDBOX, "--refuse=o=45009"],
                             capture_output=True, text=True, timeout=10)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("refuse must map", bad.stderr)


class CallbackTest(unittest.TestCase):
    """--callback-url: each accepted send is reported to the callback URL a moment later,
    signed with the token; msgids stay unique when the sandbox starts again."""

    def setUp(self):
        self.reports = []
        received = threading.Condition()
        self.received = received
        reports = self.reports

        class Receiver(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with received:
                    reports.append((urllib.parse.urlsplit(self.path), body.decode()))
                    received.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.receiver = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
        threading.Thread(target=self.receiver.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/wx" % self.receiver.server_address[1]

    def tearDown(self):
        self.receiver.shutdown()
        self.receiver.server_close()

    def sandbox(self):
        proc = subprocess.Popen(
            [sys.executable, SANDBOX, "--port=0", "--watch-parent", "--callback-url", self.url,
             "--callback-token", "tok"], stdout=subprocess.PIPE, text=True)
        port = int(proc.stdout.readline())
        self.addCleanup(lambda: (proc.terminate(), proc.wait(10), proc.stdout.close()))
        return port

    def send(self, port, touser):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/cgi-bin/token?grant_type=client_credential")
        token = json.loads(conn.getresponse().read())["access_token"]
        conn.request("POST", SEND + "?access_token=" + token,
                     json.dumps({"touser": touser, "template_id": "t"}))
        answer = json.loads(conn.getresponse().read())
        conn.close()
        self.assertEqual(answer["errcode"], 0)
        return answer["msgid"]

    def test_reports_follow_the_sends_signed_and_msgids_never_repeat(self):
        port = self.sandbox()
        sent = time.monotonic()
        ids = [self.send(port, "o-1"), self.send(port, "blocked-2")]
        with self.received:
            self.assertTrue(self.received.wait_for(lambda: len(self.reports) == 2, timeout=10))
        self.assertGreaterEqual(time.monotonic() - sent, 0.5)  # a moment after, not at once
        by_status = {}
        for url, body in self.reports:
            q = dict(urllib.parse.parse_qsl(url.query))
            self.assertEqual(q["signature"], hashlib.sha1("".join(
                sorted(["tok", q["timestamp"], q["nonce"]])).encode()).hexdigest())
            self.assertIn("<Event><![CDATA[TEMPLATESENDJOBFINISH]]></Event>", body)
            msgid = int(re.search(r"<MsgID>(\d+)</MsgID>", body).group(1))
            status = re.search(r"<Status><!\[CDATA\[(.*?)\]\]></Status>", body).group(1)
            by_status[status] = msgid
        self.assertEqual(by_status, {"success": ids[0], "failed:user block": ids[1]})

        again = self.sandbox()  # a second sandbox, as after a restart
        self.assertGreater(self.send(again, "o-3"), max(ids))

    def test_follow_events_on_request_signed_and_the_list_follows(self):
        port = self.sandbox()

        def control(method, path, body=None):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request(method, path, None if body is None else json.dumps(body))
            r = conn.getresponse()
            answer = (r.status, json.loads(r.read()))
            conn.close()
            return answer

        for event in ("subscribe", "unsubscribe"):
            status, answer = control("POST", "/_fake/callback",
                                     {"url": self.url, "token": "tok", "event": event,
                                      "openid": "o-9"})
            self.assertEqual((status, answer["status"]), (200, 200))
            self.assertEqual(control("GET", "/_fake/followers")[1]["total"],
                             1 if event == "subscribe" else 0)
        self.assertEqual(len(self.reports), 2)
        for (url, body), event in zip(self.reports, ("subscribe", "unsubscribe")):
            q = dict(urllib.parse.parse_qsl(url.query))
            self.assertEqual(q["signature"], hashlib.sha1("".join(
                sorted(["tok", q["timestamp"], q["nonce"]])).encode()).hexdigest())
            self.assertIn("<Event><![CDATA[%s]]></Event>" % event, body)
            self.assertIn("<FromUserName><![CDATA[o-9]]></FromUserName>", body)
        self.assertEqual(control("POST", "/_fake/callback", {"event": "follow"})[0], 400)


if __name__ == "__main__":
    unittest.main()
