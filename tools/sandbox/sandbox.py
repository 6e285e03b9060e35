#!/usr/bin/env python3
"""The platform sandbox: a local stand-in for the messaging platform's API and the companion
user service. `make run` starts it so that the service can deliver template messages on a
machine without credentials; the tests start it (tests/fakes/platform_fake.py) to see and
script what the service sends.

Serves, on 127.0.0.1 only, what the platform documents for:
  GET  /cgi-bin/token?grant_type=client_credential&appid=..&secret=..
  POST /cgi-bin/stable_token                  {"grant_type": "client_credential", "appid": ..,
                                               "secret": .., "force_refresh": false}
  POST /cgi-bin/message/template/send?access_token=..
  POST /cgi-bin/openapi/quota/get?access_token=..   {"cgi_path": "/cgi-bin/message/template/send"}
  POST /cgi-bin/clear_quota?access_token=..         {"appid": ..}
  POST /cgi-bin/qrcode/create?access_token=..
  GET  /cgi-bin/showqrcode?ticket=..           (image bytes, image/jpg)
  GET  /cgi-bin/user/get?access_token=..&next_openid=..
  POST /cgi-bin/user/tag/get?access_token=..   {"tagid": ID, "next_openid": ..}
and the user service's
  POST /userwxopenid/binding

Tokens from /cgi-bin/token stay valid until a reset or a revoke. The stable token is one per
AppID, independent of those: normal calls hand out the current one with its remaining lifetime
(--expires-in counted from issue) and issue a new one when none is valid; "force_refresh": true
invalidates the current one at once and issues a new one, at most once per 30 s per AppID
(else errcode 45011). Sends with a stable token past its lifetime answer errcode 42001. Not
modelled: the platform's early renewal in a token's last 5 minutes, and the token's daily limits.

The sending limits, as the platform has them (each set by an option, or by /_fake/limits):
  - the day's quota of template sends (--daily-quota, default 100000, the platform's own):
    every accepted send counts; past the quota every send answers errcode 45009 until local
    midnight or a clear_quota (at most 10 per sandbox, then errcode 48006); quota/get answers
    {"errcode":0,"errmsg":"ok","quota":{"daily_limit":..,"used":..,"remain":..}};
  - busy (--busy-above N): a template send that arrives while more than N are in flight
    (itself included) answers errcode -1 at once;
  - refused recipients (--refuse OPENID=ERRCODE, 40003, 43004 or 43019): their sends answer
    that errcode;
  - refused templates (--refuse-template ID): sends of that template_id answer errcode 40037;
  - the repeat guard (--repeat-guard): a send carrying "client_msg_id" to an OpenID that got
    the same id within REPEAT_WINDOW seconds is not delivered again; it answers errcode 0 with
    the first send's msgid.
Every template message delivered (accepted, and not dropped by the guard) is listed by
/_fake/delivered.

The account's followers: a list the sandbox is given (and grows) over /_fake/followers, empty at
the start, in OpenID order. user/get pages through it, FOLLOWER_PAGE OpenIDs a page: a full page
names its last OpenID as next_openid, the page after the last one has none (and no data), and
next_openid starts after the OpenID it names. user/tag/get pages through a tag's followers the
same way (a tag the sandbox was never given answers errcode 45159).

Controlled over HTTP on the same port (control requests are not recorded):
  POST /_fake/script    {"path": P, "queue": [ANSWER, ...], "default": ANSWER}
                        the next requests to P get the queued answers in turn, then the
                        default (when given) for ever, else the built-in behaviour.
                        ANSWER: {"status": 200, "body": TEXT or any JSON value,
                                 "body_base64": B64, "content_type": CT,
                                 "headers": {NAME: VALUE}, "drop": false,
                                 "delay_ms": 0, "builtin": false, "hang": false}
                        "drop": close the connection without answering;
                        "delay_ms": N: wait N ms before answering (or dropping); the
                        request is recorded on arrival all the same;
                        "builtin": answer with the path's built-in behaviour (after the
                        delay), ignoring status, body and headers;
                        "hang": never answer; hold the connection until the client
                        closes it or a reset.
                        A malformed script is refused with 400.
  GET  /_fake/requests  [{"method","target","peer_port","path","query","params","headers",
                          "body","body_base64"}]
                        in arrival order; ?path=P keeps those of one path. Only the last
                        MAX_RECORDS requests are kept, so that a long run's memory stays
                        bounded.
  POST /_fake/revoke    {"token": T} or {"all": true}
                        makes the token (stable or not), or every token handed out, invalid
                        at once: sends with it answer errcode 40001, and the next normal
                        stable token call issues a new one. Answers {"ok": true,
                        "revoked": N}; 404 when T is not a token handed out and still valid
                        or expired.
  POST /_fake/limits    {"daily_quota": N, "busy_above": N or null, "refuse": {OPENID: ERRCODE},
                         "refused_templates": [ID], "repeat_guard": true, "used": N}
                        sets the sending limits given (the others stay); "used" sets the
                        quota's count of the day. GET /_fake/limits shows them, with "used",
                        "max_in_flight" (the most template sends in flight at once) and
                        "busy_answers" (sends answered -1 for it).
  POST /_fake/followers {"add": [OPENID], "remove": [OPENID],
                         "generate": {"prefix": P, "from": N, "count": N}, "tag": ID}
                        adds and removes followers (generate adds P followed by the numbers
                        from .. from+count-1, written with 6 digits); with "tag", of that tag
                        instead (a follower removed from the list leaves every tag). Answers
                        {"ok": true, "total": N}; GET /_fake/followers shows
                        {"total": N, "tags": {ID: N}}.
  POST /_fake/callback  {"url": URL, "token": TOKEN, "event": "subscribe" or "unsubscribe",
                         "openid": OPENID, "event_key": KEY, "create_time": UNIX}
                        posts the platform's subscribe or unsubscribe event from OPENID to the
                        account's callback URL, plain XML signed with TOKEN, and changes the
                        follower list as the platform would (a follow adds OPENID, an unfollow
                        removes it); answers {"status": N, "body": TEXT} of the service's answer,
                        or 502 with {"error": ..} when it gave none.
  GET  /_fake/delivered [{"touser","msgid","client_msg_id","template_id","body"}] in order:
                        the template messages delivered (the last MAX_RECORDS).
  POST /_fake/reset     forgets scripts, records, issued tokens and tickets, what was delivered,
                        the followers,
                        and sets the sending limits back to the options' (the quota unused);
                        requests still waiting on a delayed or hanging answer get none: their
                        connections are closed

Usage: sandbox.py [--port N] [--appid ID] [--secret S] [--expires-in SEC] [--log]
                  [--watch-parent] [--print-deliveries]
                  [--callback-url URL --callback-token TOKEN]
                  [--daily-quota N] [--busy-above N] [--refuse OPENID=ERRCODE ...]
                  [--refuse-template ID ...] [--repeat-guard]
The port actually bound is the first line on standard output (port 0 picks a free one).
With --log, each request received is also written as one line to standard error.
With --print-deliveries (make run), the first line announces the address instead, and every
template message accepted and every binding report received is printed as one line
"sandbox: ..." on standard output.
With --callback-url (make run), the platform's report of each accepted template message
follows a moment (CALLBACK_DELAY) after the send, as the platform posts it to the account's
callback URL: a TEMPLATESENDJOBFINISH event, plain XML signed with --callback-token, with
Status "success", or "failed:user block" for an OpenID that starts with "blocked-".

Msgids grow from the time the sandbox started, in microseconds, so that they stay unique
across its restarts (a ledger keyed by msgid never meets one twice).

selftest.py, next to this file, checks the timing, connection and token behaviour above.
"""

import argparse
import base64
import bisect
import collections
import hashlib
import http.client
import json
import math
import os
import secrets
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

TOKEN_PATH = "/cgi-bin/token"
STABLE_TOKEN_PATH = "/cgi-bin/stable_token"
TEMPLATE_PATH = "/cgi-bin/message/template/send"
QUOTA_GET_PATH = "/cgi-bin/openapi/quota/get"
CLEAR_QUOTA_PATH = "/cgi-bin/clear_quota"
QRCREATE_PATH = "/cgi-bin/qrcode/create"
QRIMAGE_PATH = "/cgi-bin/showqrcode"
BINDING_PATH = "/userwxopenid/binding"
USER_GET_PATH = "/cgi-bin/user/get"
TAG_GET_PATH = "/cgi-bin/user/tag/get"

# OpenIDs a page of the follower list holds, as the platform's.
FOLLOWER_PAGE = 10000

# Requests kept for /_fake/requests (the oldest are forgotten first): far more than a test
# makes, few enough that a long-lived sandbox (make run) stays small.
MAX_RECORDS = 5000

# The platform allows a forced stable token refresh at most this often per AppID, seconds.
FORCE_REFRESH_INTERVAL = 30

# Seconds from an accepted template send to its report at the callback URL (--callback-url),
# and the time limit of posting it.
CALLBACK_DELAY = 1.0
CALLBACK_TIMEOUT = 5.0

# The platform's default quota of template sends a day, and the clears of quotas it allows (a
# month's; here, per sandbox).
DAILY_QUOTA = 100000
CLEARS_ALLOWED = 10

# Seconds for which the repeat guard drops a send of the same OpenID and client_msg_id.
REPEAT_WINDOW = 600

# What the platform answers a refused recipient, by errcode.
RECIPIENT_REFUSALS = {40003: "invalid openid", 43004: "require subscribe",
                      43019: "require remove blacklist"}

# OpenIDs with this prefix have blocked the account: their sends are accepted, and reported
# as "failed:user block".
BLOCKED_PREFIX = "blocked-"


def announce(line):
    """One whole line on standard output, at once."""
    sys.stdout.write("sandbox: %s\n" % line)
    sys.stdout.flush()


def errbody(code, msg):
    return {"errcode": code, "errmsg": msg}


def default_limits():
    return {"daily_quota": DAILY_QUOTA, "busy_above": None, "refuse": {},
            "refused_templates": [], "repeat_guard": False}


def check_limits(req):
    """The limits of a /_fake/limits request, checked; raises ValueError."""
    if not isinstance(req, dict):
        raise ValueError("want an object")
    out = {}
    for key in ("daily_quota", "used"):
        if key in req:
            v = req[key]
            if isinstance(v, bool) or not isinstance(v, int) or v < (1 if key == "daily_quota"
                                                                     else 0):
                raise ValueError("%s must be an integer, at least %d" %
                                 (key, 1 if key == "daily_quota" else 0))
            out[key] = v
    if "busy_above" in req:
        v = req["busy_above"]
        if v is not None and (isinstance(v, bool) or not isinstance(v, int) or v < 1):
            raise ValueError("busy_above must be an integer, at least 1, or null")
        out["busy_above"] = v
    if "refuse" in req:
        v = req["refuse"]
        if not isinstance(v, dict) or any(c not in RECIPIENT_REFUSALS for c in v.values()):
            raise ValueError("refuse must map OpenIDs to %s" % sorted(RECIPIENT_REFUSALS))
        out["refuse"] = dict(v)
    if "refused_templates" in req:
        v = req["refused_templates"]
        if not isinstance(v, list) or not all(isinstance(t, str) for t in v):
            raise ValueError("refused_templates must be a list of template ids")
        out["refused_templates"] = list(v)
    if "repeat_guard" in req:
        if not isinstance(req["repeat_guard"], bool):
            raise ValueError("repeat_guard must be true or false")
        out["repeat_guard"] = req["repeat_guard"]
    return out


class State:
    def __init__(self, appid, secret, expires_in, limits=None):
        self.appid = appid
        self.secret = secret
        self.expires_in = expires_in
        self.options = limits or default_limits()  # the limits the options set
        self.lock = threading.Lock()
        self.released = None
        self.hung = set()
        self.reset()

    def reset(self):
        """Called with the lock held (or before any thread runs)."""
        # Handlers still waiting on the old scripts give up: a delayed answer is not sent, a hung
        # connection is closed (shutting it down wakes the handler blocked on it).
        if self.released is not None:
            self.released.set()
        for conn in self.hung:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.released = threading.Event()
        self.hung = set()  # connections of handlers holding a "hang" answer
        self.scripts = {}  # path -> {"queue": [answers], "default": answer or None}
        self.records = collections.deque(maxlen=MAX_RECORDS)
        self.tokens = set()  # from /cgi-bin/token
        self.stable_tokens = {}  # stable token -> end of its lifetime (time.monotonic())
        self.stable = {}  # appid -> {"token": current stable token, "forced": last force or None}
        self.tickets = {}  # ticket -> scene id
        self.counter = 0
        self.limits = json.loads(json.dumps(self.options))
        self.used = 0  # accepted template sends on quota_day
        self.quota_day = time.localtime()[:3]
        self.clears = 0
        self.in_flight = 0  # template sends being handled
        self.max_in_flight = 0
        self.busy_answers = 0
        self.guard = {}  # (touser, client_msg_id) -> (msgid, time.monotonic() of the send)
        self.delivered = collections.deque(maxlen=MAX_RECORDS)
        self.followers = []  # sorted OpenIDs
        self.tags = {}  # tag id -> sorted OpenIDs
        if not hasattr(self, "last_msgid"):
            self.last_msgid = 0  # kept across resets: msgids never repeat

    def next_id(self):
        self.counter += 1
        return self.counter

    def next_msgid(self):
        """Called with the lock held. Unique across restarts: at least the current time in
        microseconds, and above the last one handed out."""
        self.last_msgid = max(self.last_msgid + 1, time.time_ns() // 1000)
        return self.last_msgid

    def quota_used(self):
        """Called with the lock held: the accepted sends of the quota day, which ends at local
        midnight."""
        today = time.localtime()[:3]
        if today != self.quota_day:
            self.quota_day, self.used = today, 0
        return self.used

    def scripted(self, path):
        script = self.scripts.get(path)
        if not script:
            return None
        if script["queue"]:
            return script["queue"].pop(0)
        return script["default"]


def changed(listed, add, remove):
    """listed (sorted) with add and without remove, sorted."""
    out = set(listed)
    out.update(add)
    out.difference_update(remove)
    return sorted(out)


def page_after(listed, after):
    """The page of listed (sorted) that starts after the OpenID after, and its next_openid."""
    start = bisect.bisect_right(listed, after) if after else 0
    page = listed[start:start + FOLLOWER_PAGE]
    return page, page[-1] if len(page) == FOLLOWER_PAGE else ""


def check_answer(a):
    """Raises ValueError when a scripted answer is malformed, so that the script request fails
    rather than the request it is meant for."""
    if not isinstance(a, dict):
        raise ValueError("an answer must be an object")
    delay = a.get("delay_ms", 0)
    if isinstance(delay, bool) or not isinstance(delay, (int, float)) or delay < 0:
        raise ValueError("delay_ms must be a number of milliseconds, at least 0")
    for flag in ("drop", "hang", "builtin"):
        if not isinstance(a.get(flag, False), bool):
            raise ValueError("%s must be true or false" % flag)
    return a


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "platform-fake"
    # The head and the body of an answer are two writes: without this, Nagle's algorithm holds
    # the body back until the client's delayed acknowledgement (some 40 ms per request).
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet: --log writes its own lines
        pass

    # --- plumbing -------------------------------------------------------------------------

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(self, status, body=b"", content_type="application/json; encoding=utf-8",
               headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle(self):
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client went away (say, while its answer was delayed): nobody to answer

    def answer_scripted(self, a, released, builtin):
        """Answers as the script says; builtin() gives the path's built-in answer."""
        if a.get("hang"):
            return self.hang()
        # Wait without the state lock, so that other requests go on meanwhile.
        if a.get("delay_ms") and released.wait(a["delay_ms"] / 1000):
            self.close_connection = True  # reset meanwhile: the answer was a forgotten script's
            return
        if a.get("drop"):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if a.get("builtin"):
            return builtin()
        if "body_base64" in a:
            body = base64.b64decode(a["body_base64"])
        else:
            body = a.get("body", "")
            if not isinstance(body, str):
                body = json.dumps(body, separators=(",", ":"), ensure_ascii=False)
        self.answer(int(a.get("status", 200)), body,
                    a.get("content_type", "application/json; encoding=utf-8"), a.get("headers"))

    def hang(self):
        """Holds the connection without answering until the client closes it or a reset shuts it
        down (the process's exit closes it too). Blocks in poll; whatever the client sends
        meanwhile is read and dropped."""
        self.close_connection = True
        poller = select.poll()
        poller.register(self.connection, select.POLLIN)
        try:
            while True:
                poller.poll()
                if not self.connection.recv(65536):
                    break
        except OSError:
            pass
        state = self.server.state
        with state.lock:
            state.hung.discard(self.connection)

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        state = self.server.state
        url = urlsplit(self.path)
        body = self.read_body()
        params = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        if url.path.startswith("/_fake/"):
            return self.control(url.path, params, body)
        with state.lock:
            state.records.append({
                "method": self.command,
                "target": self.path,
                "peer_port": self.client_address[1],
                "path": url.path,
                "query": url.query,
                "params": params,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", errors="replace"),
                "body_base64": base64.b64encode(body).decode("ascii"),
            })
            scripted = state.scripted(url.path)
            released = state.released
            if scripted is not None and scripted.get("hang"):
                state.hung.add(self.connection)  # under the lock, so that a reset cannot miss it
            counted = url.path == TEMPLATE_PATH
            busy = False
            if counted:
                state.in_flight += 1
                state.max_in_flight = max(state.max_in_flight, state.in_flight)
                above = state.limits["busy_above"]
                busy = above is not None and state.in_flight > above
                if busy:
                    state.busy_answers += 1
        if self.server.log:
            sys.stderr.write("platform-fake: %s %s %s\n" %
                             (self.command, url.path, body.decode("utf-8", errors="replace")))
            sys.stderr.flush()
        try:
            if busy:
                return self.answer(200, errbody(-1, "system error"))
            if scripted is not None:
                return self.answer_scripted(scripted, released,
                                            lambda: self.builtin(url.path, params, body))
            self.builtin(url.path, params, body)
        finally:
            if counted:
                with state.lock:
                    state.in_flight -= 1

    def builtin(self, path, params, body):
        """The platform's documented behaviour for path."""
        handler = {
            TOKEN_PATH: self.token,
            STABLE_TOKEN_PATH: self.stable_token,
            TEMPLATE_PATH: self.template_send,
            QUOTA_GET_PATH: self.quota_get,
            CLEAR_QUOTA_PATH: self.clear_quota,
            QRCREATE_PATH: self.qrcode_create,
            QRIMAGE_PATH: self.qrcode_image,
            BINDING_PATH: self.binding,
            USER_GET_PATH: self.user_get,
            TAG_GET_PATH: self.tag_get,
        }.get(path)
        if handler is None:
            return self.answer(404, "404 page not found", "text/plain; charset=utf-8")
        handler(params, body)

    def control(self, path, params, body):
        state = self.server.state
        if path == "/_fake/script" and self.command == "POST":
            try:
                req = json.loads(body)
                script = {"queue": [check_answer(a) for a in req.get("queue", [])],
                          "default": req.get("default")}
                if script["default"] is not None:
                    check_answer(script["default"])
                target = req["path"]
            except (ValueError, KeyError, TypeError, AttributeError) as e:
                return self.answer(400, {"error": "bad script: %s" % e})
            with state.lock:
                state.scripts[target] = script
            return self.answer(200, {"ok": True})
        if path == "/_fake/requests" and self.command == "GET":
            with state.lock:
                records = [r for r in state.records
                           if "path" not in params or r["path"] == params["path"]]
            return self.answer(200, records)
        if path == "/_fake/revoke" and self.command == "POST":
            req = self.json_object(body) or {}
            token = req.get("token")
            if req.get("all") is not True and not isinstance(token, str):
                return self.answer(400, {"error": 'bad revoke: want {"token": T} or {"all": true}'})
            with state.lock:
                if req.get("all") is True:
                    revoked = len(state.tokens) + len(state.stable_tokens)
                    state.tokens.clear()
                    state.stable_tokens.clear()
                else:
                    revoked = int(token in state.tokens) + int(token in state.stable_tokens)
                    state.tokens.discard(token)
                    state.stable_tokens.pop(token, None)
            if revoked == 0 and req.get("all") is not True:
                return self.answer(404, {"error": "no such token"})
            return self.answer(200, {"ok": True, "revoked": revoked})
        if path == "/_fake/limits" and self.command == "POST":
            try:
                limits = check_limits(json.loads(body))
            except ValueError as e:
                return self.answer(400, {"error": "bad limits: %s" % e})
            with state.lock:
                if "used" in limits:
                    state.quota_used()
                    state.used = limits.pop("used")
                state.limits.update(limits)
            return self.answer(200, {"ok": True})
        if path == "/_fake/limits" and self.command == "GET":
            with state.lock:
                shown = dict(state.limits, used=state.quota_used(),
                             max_in_flight=state.max_in_flight, busy_answers=state.busy_answers,
                             clears=state.clears)
            return self.answer(200, shown)
        if path == "/_fake/followers" and self.command == "POST":
            req = self.json_object(body)
            try:
                if req is None:
                    raise ValueError("want a JSON object")
                add = [str(o) for o in req.get("add", [])]
                remove = [str(o) for o in req.get("remove", [])]
                gen = req.get("generate")
                if gen is not None:
                    add += ["%s%06d" % (gen["prefix"], i)
                            for i in range(int(gen.get("from", 0)),
                                           int(gen.get("from", 0)) + int(gen["count"]))]
                tag = req.get("tag")
                if tag is not None and (isinstance(tag, bool) or not isinstance(tag, int)):
                    raise ValueError("tag must be an integer")
            except (ValueError, KeyError, TypeError) as e:
                return self.answer(400, {"error": "bad followers: %s" % e})
            with state.lock:
                if tag is None:
                    state.followers = changed(state.followers, add, remove)
                    for t in state.tags:
                        state.tags[t] = changed(state.tags[t], [], remove)
                else:
                    state.tags[tag] = changed(state.tags.get(tag, []), add, remove)
                total = len(state.followers) if tag is None else len(state.tags[tag])
            return self.answer(200, {"ok": True, "total": total})
        if path == "/_fake/followers" and self.command == "GET":
            with state.lock:
                shown = {"total": len(state.followers),
                         "tags": {str(t): len(v) for t, v in state.tags.items()}}
            return self.answer(200, shown)
        if path == "/_fake/callback" and self.command == "POST":
            req = self.json_object(body)
            if (req is None or req.get("event") not in ("subscribe", "unsubscribe")
                    or not isinstance(req.get("openid"), str) or not req["openid"]
                    or not isinstance(req.get("url"), str) or not isinstance(req.get("token"), str)):
                return self.answer(400, {"error": 'bad callback: want {"url", "token", "event": '
                                                  '"subscribe" or "unsubscribe", "openid"}'})
            openid = req["openid"]
            with state.lock:
                if req["event"] == "subscribe":
                    state.followers = changed(state.followers, [openid], [])
                else:
                    state.followers = changed(state.followers, [], [openid])
                    for t in state.tags:
                        state.tags[t] = changed(state.tags[t], [], [openid])
            xml = ("<xml><ToUserName><![CDATA[gh_sandbox]]></ToUserName>"
                   "<FromUserName><![CDATA[%s]]></FromUserName><CreateTime>%d</CreateTime>"
                   "<MsgType><![CDATA[event]]></MsgType><Event><![CDATA[%s]]></Event>"
                   "<EventKey><![CDATA[%s]]></EventKey></xml>" %
                   (cdata(openid), int(req.get("create_time") or time.time()), req["event"],
                    cdata(str(req.get("event_key", "")))))
            try:
                status, text = post_signed(req["url"], req["token"], xml.encode("utf-8"))
            except OSError as e:
                return self.answer(502, {"error": "the callback was not answered: %s" % e})
            return self.answer(200, {"status": status, "body": text})
        if path == "/_fake/delivered" and self.command == "GET":
            with state.lock:
                delivered = list(state.delivered)
            return self.answer(200, delivered)
        if path == "/_fake/reset" and self.command == "POST":
            with state.lock:
                state.reset()
            return self.answer(200, {"ok": True})
        return self.answer(404, {"error": "unknown control request"})

    # --- the platform's documented behaviour ------------------------------------------------

    def token(self, params, body):
        state = self.server.state
        if self.command != "GET":
            return self.answer(405, "method not allowed", "text/plain")
        if params.get("grant_type") != "client_credential":
            return self.answer(200, errbody(40002, "invalid grant_type"))
        if state.appid is not None and params.get("appid") != state.appid:
            return self.answer(200, errbody(40013, "invalid appid"))
        if state.secret is not None and params.get("secret") != state.secret:
            return self.answer(200, errbody(40125, "invalid appsecret"))
        with state.lock:
            token = "FAKE%d_%s" % (state.next_id(), secrets.token_urlsafe(48))
            state.tokens.add(token)
        self.answer(200, {"access_token": token, "expires_in": state.expires_in})

    def stable_token(self, params, body):
        state = self.server.state
        if self.command != "POST":
            return self.answer(405, "method not allowed", "text/plain")
        req = self.json_object(body)
        if req is None:
            return self.answer(200, errbody(47001, "data format error"))
        if req.get("grant_type") != "client_credential":
            return self.answer(200, errbody(40002, "invalid grant_type"))
        appid = req.get("appid")
        if not isinstance(appid, str) or (state.appid is not None and appid != state.appid):
            return self.answer(200, errbody(40013, "invalid appid"))
        if state.secret is not None and req.get("secret") != state.secret:
            return self.answer(200, errbody(40125, "invalid appsecret"))
        force = req.get("force_refresh", False)
        if not isinstance(force, bool):
            return self.answer(200, errbody(47001, "data format error"))
        now = time.monotonic()
        with state.lock:
            current = state.stable.setdefault(appid, {"token": None, "forced": None})
            if force and current["forced"] is not None and \
                    now - current["forced"] < FORCE_REFRESH_INTERVAL:
                token = None
            else:
                if force:
                    state.stable_tokens.pop(current["token"], None)  # invalid at once
                    current["forced"] = now
                # None yet, forced out, revoked or past its lifetime: a new one.
                if state.stable_tokens.get(current["token"], now) <= now:
                    current["token"] = "STABLE%d_%s" % (state.next_id(),
                                                        secrets.token_urlsafe(48))
                    state.stable_tokens[current["token"]] = now + state.expires_in
                token = current["token"]
                remaining = math.ceil(state.stable_tokens[token] - now)
        if token is None:
            return self.answer(200, errbody(45011, "api minute-quota reach limit"))
        self.answer(200, {"access_token": token, "expires_in": remaining})

    def authorized_post(self, params):
        """Whether the request is a POST with a valid access_token; if not, it is answered as
        the platform answers (405, or the token's errcode)."""
        if self.command != "POST":
            self.answer(405, "method not allowed", "text/plain")
            return False
        err = self.token_error(params)
        if err is not None:
            self.answer(200, err)
            return False
        return True

    def token_error(self, params):
        """The error answer for the request's access_token, None when the token is valid."""
        state = self.server.state
        token = params.get("access_token")
        with state.lock:
            if token in state.tokens:
                return None
            end = state.stable_tokens.get(token)
        if end is None:
            return errbody(40001, "invalid credential, access_token is invalid or not latest")
        if time.monotonic() >= end:
            return errbody(42001, "access_token expired")
        return None

    def json_object(self, body):
        try:
            value = json.loads(body)
        except ValueError:
            return None
        return value if isinstance(value, dict) else None

    def template_send(self, params, body):
        if not self.authorized_post(params):
            return
        msg = self.json_object(body)
        if msg is None:
            return self.answer(200, errbody(47001, "data format error"))
        state = self.server.state
        touser, template = msg.get("touser"), msg.get("template_id")
        guard_key = None
        with state.lock:
            limits = state.limits
            if state.quota_used() >= limits["daily_quota"]:
                return self.answer(200, errbody(45009, "reach max api daily quota limit"))
            if not touser:
                return self.answer(200, errbody(40003, "invalid openid"))
            refused = limits["refuse"].get(str(touser))
            if refused is not None:
                return self.answer(200, errbody(refused, RECIPIENT_REFUSALS[refused]))
            if not template or template in limits["refused_templates"]:
                return self.answer(200, errbody(40037, "invalid template_id"))
            client_msg_id = msg.get("client_msg_id")
            now = time.monotonic()
            if limits["repeat_guard"] and isinstance(client_msg_id, str) and client_msg_id:
                guard_key = (str(touser), client_msg_id)
                seen = state.guard.get(guard_key)
                if seen is not None and now - seen[1] < REPEAT_WINDOW:
                    # A repeat: dropped, and answered as the first send was.
                    state.used += 1
                    return self.answer(200, {"errcode": 0, "errmsg": "ok", "msgid": seen[0]})
            state.used += 1
            msgid = state.next_msgid()
            if guard_key is not None:
                state.guard[guard_key] = (msgid, now)
            state.delivered.append({"touser": touser, "msgid": msgid,
                                    "client_msg_id": client_msg_id, "template_id": template,
                                    "body": body.decode("utf-8", errors="replace")})
        if self.server.print_deliveries:
            announce("delivered template message %d to %s: %s" %
                     (msgid, touser, body.decode("utf-8", errors="replace")))
        self.answer(200, {"errcode": 0, "errmsg": "ok", "msgid": msgid})
        if self.server.callback is not None:
            self.server.callback.report(str(touser), msgid)

    def quota_get(self, params, body):
        if not self.authorized_post(params):
            return
        req = self.json_object(body)
        if req is None:
            return self.answer(200, errbody(47001, "data format error"))
        if req.get("cgi_path") != TEMPLATE_PATH:
            return self.answer(200, errbody(76021, "cgi_path not found"))
        state = self.server.state
        with state.lock:
            limit, used = state.limits["daily_quota"], state.quota_used()
        self.answer(200, {"errcode": 0, "errmsg": "ok",
                          "quota": {"daily_limit": limit, "used": used,
                                    "remain": max(0, limit - used)}})

    def clear_quota(self, params, body):
        if not self.authorized_post(params):
            return
        req = self.json_object(body)
        state = self.server.state
        appid = req.get("appid") if req is not None else None
        if not isinstance(appid, str) or (state.appid is not None and appid != state.appid):
            return self.answer(200, errbody(40013, "invalid appid"))
        with state.lock:
            if state.clears >= CLEARS_ALLOWED:
                return self.answer(200, errbody(
                    48006, "forbid to clear quota because of reaching the limit"))
            state.clears += 1
            state.quota_used()
            state.used = 0
        self.answer(200, errbody(0, "ok"))

    def qrcode_create(self, params, body):
        if not self.authorized_post(params):
            return
        req = self.json_object(body)
        try:
            scene = req["action_info"]["scene"]["scene_id"]
            expire = int(req.get("expire_seconds", 60))
            if req.get("action_name") != "QR_SCENE" or not isinstance(scene, int):
                raise ValueError
        except (TypeError, KeyError, ValueError):
            return self.answer(200, errbody(47001, "data format error"))
        state = self.server.state
        with state.lock:
            n = state.next_id()
            # Real tickets are Base64 text; this one always holds "+", "/" and "=".
            raw = b"\xfb\xff" + ("scene=%d;n=%d" % (scene, n)).encode()
            if len(raw) % 3 == 0:
                raw += b"\x00"
            ticket = base64.b64encode(raw).decode("ascii")
            state.tickets[ticket] = scene
        self.answer(200, {"ticket": ticket, "expire_seconds": expire,
                          "url": "http://weixin.qq.com/q/fake%d" % n})

    def qrcode_image(self, params, body):
        state = self.server.state
        with state.lock:
            scene = state.tickets.get(params.get("ticket"))
        if scene is None:
            return self.answer(404, "invalid ticket", "text/plain; charset=utf-8")
        image = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + ("scene=%d" % scene).encode() + b"\xff\xd9"
        self.answer(200, image, "image/jpg")

    def user_get(self, params, body):
        if self.command != "GET":
            return self.answer(405, "method not allowed", "text/plain")
        err = self.token_error(params)
        if err is not None:
            return self.answer(200, err)
        state = self.server.state
        with state.lock:
            page, next_openid = page_after(state.followers, params.get("next_openid", ""))
            total = len(state.followers)
        answer = {"total": total, "count": len(page), "next_openid": next_openid}
        if page:
            answer["data"] = {"openid": page}
        self.answer(200, answer)

    def tag_get(self, params, body):
        if not self.authorized_post(params):
            return
        req = self.json_object(body)
        tag = req.get("tagid") if req is not None else None
        state = self.server.state
        with state.lock:
            listed = state.tags.get(tag) if isinstance(tag, int) else None
            if listed is None:
                return self.answer(200, errbody(45159, "invalid tag id"))
            page, next_openid = page_after(listed, str(req.get("next_openid") or ""))
        self.answer(200, {"count": len(page), "data": {"openid": page},
                          "next_openid": next_openid})

    def binding(self, params, body):
        if self.command != "POST":
            return self.answer(405, "method not allowed", "text/plain")
        if self.server.print_deliveries:
            announce("binding report received: %s" % body.decode("utf-8", errors="replace"))
        self.answer(200, {"code": 0, "msg": "ok"})


class Callback:
    """Posts the platform's report of each accepted template message to the account's callback
    URL, CALLBACK_DELAY after the send, signed with the callback token as the platform signs."""

    def __init__(self, url, token):
        self.url = url
        self.token = token

    def report(self, openid, msgid):
        timer = threading.Timer(CALLBACK_DELAY, self.post, (openid, msgid))
        timer.daemon = True
        timer.start()

    def post(self, openid, msgid):
        status = "failed:user block" if openid.startswith(BLOCKED_PREFIX) else "success"
        now = int(time.time())
        body = ("<xml><ToUserName><![CDATA[gh_sandbox]]></ToUserName>"
                "<FromUserName><![CDATA[%s]]></FromUserName><CreateTime>%d</CreateTime>"
                "<MsgType><![CDATA[event]]></MsgType>"
                "<Event><![CDATA[TEMPLATESENDJOBFINISH]]></Event><MsgID>%d</MsgID>"
                "<Status><![CDATA[%s]]></Status></xml>" %
                (cdata(openid), now, msgid, status)).encode("utf-8")
        try:
            post_signed(self.url, self.token, body)
        except OSError as e:
            announce("report of template message %d to %s not delivered: %s" %
                     (msgid, self.url, e))


def post_signed(url, token, body):
    """Posts body to the callback URL as the platform does, plain and signed with token; the
    answer's status and text. Raises OSError when none came."""
    timestamp, nonce = str(int(time.time())), secrets.token_hex(8)
    signature = hashlib.sha1("".join(sorted([token, timestamp, nonce]))
                             .encode("utf-8")).hexdigest()
    parts = urlsplit(url)
    target = "%s?%ssignature=%s&timestamp=%s&nonce=%s" % (
        parts.path or "/", parts.query + "&" if parts.query else "", signature, timestamp, nonce)
    # Straight to the URL, whatever proxy the environment names; the sandbox closes the
    # connection itself, so that the service's port keeps no closed connection around
    # (a TIME_WAIT there would make the port look taken to a make run that follows).
    conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=CALLBACK_TIMEOUT)
    try:
        conn.request("POST", target, body=body, headers={"Content-Type": "text/xml"})
        answer = conn.getresponse()
        return answer.status, answer.read().decode("utf-8", errors="replace")
    finally:
        conn.close()


def cdata(text):
    """text inside a CDATA section: a "]]>" in it is split over two sections."""
    return text.replace("]]>", "]]]]><![CDATA[>")


class Server(ThreadingHTTPServer):
    # Benchmarks open many connections at once: the default backlog of 5 would refuse a burst.
    request_queue_size = 256
    # One thread per connection, none of them keeping the process alive.
    daemon_threads = True


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    ap = argparse.ArgumentParser(description="Local stand-in for the platform API.")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--appid", help="the only AppID the token endpoints accept")
    ap.add_argument("--secret", help="the only AppSecret the token endpoints accept")
    ap.add_argument("--expires-in", type=int, default=7200, help="token lifetime, seconds")
    ap.add_argument("--log", action="store_true", help="one line per request on stderr")
    ap.add_argument("--watch-parent", action="store_true",
                    help="exit when the process that started this one is gone")
    ap.add_argument("--print-deliveries", action="store_true",
                    help="announce the address, then print every template message delivered")
    ap.add_argument("--callback-url",
                    help="report each accepted template message to this callback URL")
    ap.add_argument("--callback-token",
                    default=os.environ.get("SANDBOX_CALLBACK_TOKEN", ""),
                    help="the callback token that signs the reports (default: the environment's "
                         "SANDBOX_CALLBACK_TOKEN, which keeps it off the command line)")
    ap.add_argument("--daily-quota", type=int, default=DAILY_QUOTA,
                    help="accepted template sends a day; past it they answer 45009")
    ap.add_argument("--busy-above", type=int,
                    help="answer -1 to a template send while more than this many are in flight")
    ap.add_argument("--refuse", action="append", default=[], metavar="OPENID=ERRCODE",
                    help="refuse the sends to OPENID with ERRCODE (40003, 43004 or 43019)")
    ap.add_argument("--refuse-template", action="append", default=[], metavar="ID",
                    help="refuse the sends of this template_id with 40037")
    ap.add_argument("--repeat-guard", action="store_true",
                    help="drop a send of the same OpenID and client_msg_id within 10 minutes")
    args = ap.parse_args()
    limits = {"daily_quota": args.daily_quota, "busy_above": args.busy_above,
              "refuse": {}, "refused_templates": args.refuse_template,
              "repeat_guard": args.repeat_guard}
    for r in args.refuse:
        openid, _, code = r.rpartition("=")
        limits["refuse"][openid] = int(code) if code.isdigit() else code
    try:
        limits = dict(default_limits(), **check_limits(limits))
    except ValueError as e:
        ap.error(str(e))

    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(args.appid, args.secret, args.expires_in, limits)
    server.log = args.log
    server.print_deliveries = args.print_deliveries
    server.callback = Callback(args.callback_url, args.callback_token) \
        if args.callback_url else None
    if args.print_deliveries:
        announce("the platform's API stand-in listens on http://127.0.0.1:%d" %
                 server.server_address[1])
    else:
        sys.stdout.write("%d\n" % server.server_address[1])
        sys.stdout.flush()
    if args.watch_parent:
        threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
