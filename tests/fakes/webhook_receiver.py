#!/usr/bin/env python3
"""The tests' stand-in for a caller's webhook receiver: it takes the service's POSTed batches of
delivery events on 127.0.0.1, checks each one's Notice-Signature (t=UNIX,v1=HEX: HMAC-SHA256 of
UNIX "." body under --secret, with UNIX within 5 minutes of now) and records it, and can be told
to refuse connections for a while, as a receiver that is down does, or to answer otherwise.

Each request is answered and its connection closed (HTTP/1.0), so that a refusal meets every
later request, not only new connections.

Controlled over HTTP on a port of its own (the receiving port may be closed):
  POST /refuse   {"seconds": S}   closes the receiving port now (connections are refused) and
                                  opens it again, the same port, S seconds later
  POST /answer   {"status": N, "times": K}
                                  the next K batches (-1: every one) are answered N, not 200
  GET  /batches  [{"at": UNIX, "status": N, "signature_ok": BOOL, "signature": TEXT,
                   "content_type": TEXT, "body": TEXT}] in arrival order, refused ones included
  POST /reset    forgets the batches and the answers

Usage: webhook_receiver.py --secret S [--port N] [--control-port N] [--watch-parent]
The first line on standard output is "PORT CONTROL_PORT" (0 picks free ones).
"""

import argparse
import hashlib
import hmac
import http.server
import json
import os
import threading
import time

lock = threading.Lock()
batches = []
answers = {"status": 200, "times": 0}


def signature_ok(secret, header, body):
    parts = dict(p.split("=", 1) for p in header.split(",") if "=" in p)
    t, v1 = parts.get("t", ""), parts.get("v1", "")
    if not t.isdigit() or abs(time.time() - int(t)) > 300:
        return False
    want = hmac.new(secret.encode(), t.encode() + b"." + body, hashlib.sha256).hexdigest()
    return hmac.compare_digest(want, v1)


class Receiver(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            status = 200
            if answers["times"] != 0:
                status = answers["status"]
                if answers["times"] > 0:
                    answers["times"] -= 1
            batches.append({
                "at": time.time(),
                "status": status,
                "signature": self.headers.get("Notice-Signature", ""),
                "signature_ok": signature_ok(self.server.secret,
                                             self.headers.get("Notice-Signature", ""), body),
                "content_type": self.headers.get("Content-Type", ""),
                "body": body.decode("utf-8", "replace"),
            })
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Listener:
    """The receiving port, which can be closed for a while."""

    def __init__(self, port, secret):
        self.secret = secret
        self.port = port
        self.server = None
        self.open()

    def open(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Receiver)
        server.daemon_threads = True
        server.secret = self.secret
        self.port = server.server_address[1]
        self.server = server
        threading.Thread(target=server.serve_forever, daemon=True).start()

    def refuse(self, seconds):
        server, self.server = self.server, None
        if server is not None:
            server.shutdown()
            server.server_close()
        reopen = threading.Timer(seconds, self.reopen)
        reopen.daemon = True
        reopen.start()

    def reopen(self):
        while self.server is None:
            try:
                self.open()
            except OSError:
                time.sleep(0.1)


class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path != "/batches":
            return self.answer(404, {"error": "no such path"})
        with lock:
            self.answer(200, batches)

    def do_POST(self):
        try:
            req = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or "{}")
        except ValueError:
            return self.answer(400, {"error": "not JSON"})
        if self.path == "/refuse":
            self.server.listener.refuse(float(req.get("seconds", 0)))
        elif self.path == "/answer":
            with lock:
                answers["status"] = int(req.get("status", 200))
                answers["times"] = int(req.get("times", 0))
        elif self.path == "/reset":
            with lock:
                batches.clear()
                answers.update({"status": 200, "times": 0})
        else:
            return self.answer(404, {"error": "no such path"})
        self.answer(200, {"ok": True})


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    ap = argparse.ArgumentParser(description="A caller's webhook receiver, for the tests.")
    ap.add_argument("--secret", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--watch-parent", action="store_true")
    args = ap.parse_args()
    listener = Listener(args.port, args.secret)
    control = http.server.ThreadingHTTPServer(("127.0.0.1", args.control_port), Control)
    control.daemon_threads = True
    control.listener = listener
    print("%d %d" % (listener.port, control.server_address[1]), flush=True)
    if args.watch_parent:
        threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    control.serve_forever()


if __name__ == "__main__":
    main()
