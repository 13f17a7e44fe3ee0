#!/usr/bin/env python3
"""A real browser drives orvinta through its native-messaging host.

Starts the real orvinta (offscreen) unless the caller runs the application,
then headless chromium with the test
extension, whose worker asks this script's loopback server for one request at
a time, sends it through the host and posts the reply back; the script decides
the next request from the replies so far.

Two plans:
- alone (the default): a network namespace of its own with only loopback up
  (the caller starts it under `unshare --net`) and a fresh signed-out user
  with browser control allowed; the replies of a signed-out application.
- --lab URL PAGE: inside the lab's service namespace, where the caller runs
  the application (signed in, browser control allowed, WireGuard chosen) and
  its tunnel; XDG_RUNTIME_DIR leads the host to its socket. "connect" to
  jp-tyo, "status" until connected, the page at URL fetched through the
  tunnel, "disconnect", "status" until disconnected.

Usage: chromium_test.py [--lab URL PAGE] <orvinta> <chromium> <extension folder> <allowed origin> <host name>
"""
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

arguments = sys.argv[1:]
lab = None
if arguments[:1] == ["--lab"]:
    lab = {"url": arguments[1], "page": arguments[2]}
    arguments = arguments[3:]
orvinta, chromium, extension, origin, host_name = arguments[:5]
work = tempfile.mkdtemp(prefix="orvinta-chromium-")
children = []
# How long one request may take through the browser and the host.
STEP_SECONDS = 60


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
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


environment = dict(os.environ)
environment.pop("DISPLAY", None)
if lab is None:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, "config", "orvinta"))
    os.makedirs(os.path.join(home, "data"))
    os.mkdir(os.path.join(work, "run"), 0o700)
    with open(os.path.join(home, "config", "orvinta", "orvinta.json"), "w") as f:
        json.dump({"vpn-data-disclosure-v1": {"boolean": True},
                   "browser-control-approved-v1": {"boolean": True}}, f)
    environment.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(work, "run"),
                       XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                       ORVINTA_GROUP_DIR=os.path.join(home, "group"))
runtime = environment["XDG_RUNTIME_DIR"]
socket = os.path.join(runtime, "orvinta", ".orvinta-browser-local.sock")

if lab is None:
    app_environment = dict(environment, QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software")
    app_log = open(os.path.join(work, "orvinta.log"), "w")
    children.append(subprocess.Popen([orvinta], env=app_environment, stdout=app_log, stderr=subprocess.STDOUT))
deadline = time.time() + 30
while not os.path.exists(socket):
    if time.time() > deadline or (children and children[0].poll() is not None):
        fail("orvinta did not start listening")
    time.sleep(0.1)

# The browser's profile; the host manifest in it names the real program.
profile = os.path.join(work, "profile")
os.makedirs(os.path.join(profile, "NativeMessagingHosts"))
with open(os.path.join(profile, "NativeMessagingHosts", host_name + ".json"), "w") as f:
    json.dump({"name": host_name, "description": "Orvinta", "path": os.path.abspath(orvinta), "type": "stdio",
               "allowed_origins": [origin]}, f)

requests = queue.Queue()
replies = queue.Queue()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        try:
            step = requests.get(timeout=STEP_SECONDS * 5)
        except queue.Empty:
            step = None
        body = json.dumps({"request": step}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        replies.put(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
        self.send_response(204)
        self.end_headers()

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

transcript = []
problems = []


def ask(command, region=None):
    """One request through the browser and the host: the reply, checked to
    carry the request's id, environment and version when it is a reply."""
    message = {"v": 1, "id": str(uuid.uuid4()).upper(), "environment": "local", "command": command}
    if region is not None:
        message["region"] = region
    requests.put(message)
    try:
        reply = replies.get(timeout=STEP_SECONDS)
    except queue.Empty:
        fail("no reply to %s within %d s" % (json.dumps(message), STEP_SECONDS))
    if "failure" in reply:
        fail("the extension failed: " + json.dumps(reply))
    transcript.append((message, reply))
    if "ok" in reply and not (reply.get("id") == message["id"] and reply.get("environment") == "local"
                              and reply.get("v") == 1):
        problems.append("reply to %s is not its own: %s" % (json.dumps(message), json.dumps(reply)))
    return reply


def expect(reply, check, what):
    try:
        held = check(reply)
    except (KeyError, TypeError):
        held = False
    if not held:
        problems.append("%s: %s" % (what, json.dumps(reply)))
    return held


def status_until(check, seconds, between=None):
    """"status" until the check holds of its snapshot or the time is up."""
    deadline = time.time() + seconds
    while True:
        reply = ask("status")
        if reply.get("ok") is True and check(reply["snapshot"]):
            return reply
        if time.time() > deadline:
            return reply
        if between:
            between()
        else:
            time.sleep(0.2)


def fetch(url, seconds):
    result = subprocess.run(["curl", "-s", "--max-time", str(seconds), url], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else ""


def alone():
    reply = ask("status")
    expect(reply, lambda r: r["ok"] is True and r["snapshot"]["signedIn"] is False and r["snapshot"]["regions"] == []
           and r["snapshot"]["state"] == "disconnected", "status snapshot")
    expect(ask("connect", "jp-tyo"), lambda r: r["ok"] is False and r["error"] == "login_required",
           "connect signed out")
    expect(ask("disconnect"), lambda r: r["ok"] is False and r["error"] == "login_required", "disconnect signed out")
    expect(ask("connect", "Not-A-Region"), lambda r: r.get("browserError") == "Native host has exited.",
           "an invalid request gets no reply")


def through_the_tunnel():
    ready = status_until(lambda s: s["signedIn"] and s["regions"] and not s["busy"], 60)
    if not expect(ready, lambda r: r["ok"] is True and r["snapshot"]["signedIn"] is True
                  and r["snapshot"]["state"] == "disconnected" and r["snapshot"]["busy"] is False,
                  "signed in and idle"):
        return
    expect(ready, lambda r: {"code": "jp-tyo", "name": "Tokyo"} in r["snapshot"]["regions"], "Tokyo offered")
    connect = ask("connect", "jp-tyo")
    if not expect(connect, lambda r: r["ok"] is True and r["snapshot"]["selectedRegion"] == "jp-tyo"
                  and r["snapshot"]["busy"] is True, "connect requested"):
        return
    # Data coming back through a new tunnel marks it connected: a page is
    # asked for between the polls.
    up = status_until(lambda s: s["state"] in ("connected", "failed") and not s["busy"], 120,
                      between=lambda: fetch(lab["url"], 1))
    if not expect(up, lambda r: r["snapshot"]["state"] == "connected" and r["snapshot"]["selectedRegion"] == "jp-tyo"
                  and r["snapshot"]["protocol"] == "wireguard" and r["snapshot"]["busy"] is False
                  and r["snapshot"]["error"] == "" and r["snapshot"]["remainingSeconds"] > 0, "connected"):
        return
    page = fetch(lab["url"], 10)
    if page != lab["page"]:
        problems.append("the page through the tunnel: %r" % page)
    disconnect = ask("disconnect")
    if not expect(disconnect, lambda r: r["ok"] is True and r["snapshot"]["busy"] is True, "disconnect requested"):
        return
    down = status_until(lambda s: s["state"] == "disconnected" and not s["busy"], 60)
    expect(down, lambda r: r["snapshot"]["state"] == "disconnected" and r["snapshot"]["busy"] is False
           and r["snapshot"]["error"] == "", "disconnected")


if lab is None:
    alone()
else:
    through_the_tunnel()
requests.put(None)
elapsed = time.time() - started
for line in problems:
    print("FAIL: " + line, file=sys.stderr)
if problems:
    fail("%d unexpected replies" % len(problems))
print("chromium: %d requests through the host answered as expected in %.1f s" % (len(transcript), elapsed))
for message, reply in transcript:
    print("  %s -> %s" % (json.dumps(message), json.dumps(reply)))
finish(0)
