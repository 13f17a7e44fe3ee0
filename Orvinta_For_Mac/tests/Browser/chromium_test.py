#!/usr/bin/env python3
"""A real browser drives orvinta through its native-messaging host.

Runs in a network namespace of its own with only loopback up (the caller
starts it under `unshare --net`). Starts the real orvinta (offscreen, the
disclosure accepted and browser control allowed), then headless chromium with
the test extension, whose worker fetches the requests from this script's
loopback server, sends each through the host and posts the replies back.

Usage: chromium_test.py <orvinta> <chromium> <extension folder> <allowed origin> <host name>
"""
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

orvinta, chromium, extension, origin, host_name = sys.argv[1:6]
work = tempfile.mkdtemp(prefix="orvinta-chromium-")
children = []


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    for log in ("orvinta.log", "chromium.log"):
        path = os.path.join(work, log)
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                print("--- " + log + " (tail)\n" + "".join(f.readlines()[-40:]), file=sys.stderr)
    finish(1)


def finish(status):
    for child in reversed(children):
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

home = os.path.join(work, "home")
runtime = os.path.join(work, "run")
os.makedirs(os.path.join(home, "config", "orvinta"))
os.makedirs(os.path.join(home, "data"))
os.mkdir(runtime, 0o700)
with open(os.path.join(home, "config", "orvinta", "orvinta.json"), "w") as f:
    json.dump({"vpn-data-disclosure-v1": {"boolean": True},
               "browser-control-approved-v1": {"boolean": True}}, f)

environment = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                   ORVINTA_GROUP_DIR=os.path.join(home, "group"))
environment.pop("DISPLAY", None)

app_environment = dict(environment, QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software")
app_log = open(os.path.join(work, "orvinta.log"), "w")
children.append(subprocess.Popen([orvinta], env=app_environment, stdout=app_log, stderr=subprocess.STDOUT))
socket = os.path.join(runtime, "orvinta", ".orvinta-browser-local.sock")
deadline = time.time() + 30
while not os.path.exists(socket):
    if time.time() > deadline or children[0].poll() is not None:
        fail("orvinta did not start listening")
    time.sleep(0.1)

profile = os.path.join(work, "profile")
os.makedirs(os.path.join(profile, "NativeMessagingHosts"))
with open(os.path.join(profile, "NativeMessagingHosts", host_name + ".json"), "w") as f:
    json.dump({"name": host_name, "description": "Orvinta", "path": os.path.abspath(orvinta), "type": "stdio",
               "allowed_origins": [origin]}, f)


def request(command, region=None):
    message = {"v": 1, "id": str(uuid.uuid4()).upper(), "environment": "local", "command": command}
    if region is not None:
        message["region"] = region
    return message


plan = [request("status"), request("connect", "jp-tyo"), request("disconnect"), request("connect", "Not-A-Region")]
replies = []
arrived = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"requests": plan}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        replies.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
        self.send_response(204)
        self.end_headers()
        arrived.set()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 18733), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()

browser_log = open(os.path.join(work, "chromium.log"), "w")
started = time.time()
children.append(subprocess.Popen(
    [chromium, "--headless=new", "--no-sandbox", "--user-data-dir=" + profile, "--load-extension=" + extension,
     "--disable-extensions-except=" + extension, "--disable-background-networking", "--disable-component-update",
     "--no-first-run", "--no-default-browser-check", "--enable-logging=stderr", "about:blank"],
    env=environment, stdout=browser_log, stderr=subprocess.STDOUT))
if not arrived.wait(60):
    fail("the extension posted no replies")
elapsed = time.time() - started
got = replies[0]
if not isinstance(got, list):
    fail("the extension failed: " + json.dumps(got))

problems = []


def expect(index, check, what):
    if not check(got[index]):
        problems.append("reply %d (%s): %s" % (index, what, json.dumps(got[index])))


def own(index, reply):
    return reply.get("id") == plan[index]["id"] and reply.get("environment") == "local" and reply.get("v") == 1


expect(0, lambda r: own(0, r) and r["ok"] is True and r["snapshot"]["signedIn"] is False
       and r["snapshot"]["regions"] == [] and r["snapshot"]["state"] == "disconnected", "status snapshot")
expect(1, lambda r: own(1, r) and r == dict(r, ok=False, error="login_required"), "connect signed out")
expect(2, lambda r: own(2, r) and r == dict(r, ok=False, error="login_required"), "disconnect signed out")
expect(3, lambda r: r.get("browserError") == "Native host has exited.", "an invalid request gets no reply")
for line in problems:
    print("FAIL: " + line, file=sys.stderr)
if problems:
    fail("%d unexpected replies" % len(problems))
print("chromium: 4 requests through the host answered as expected in %.1f s" % elapsed)
for index, reply in enumerate(got):
    print("  %s -> %s" % (json.dumps(plan[index]), json.dumps(reply)))
finish(0)
