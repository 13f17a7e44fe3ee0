#!/bin/bash
# The system from its installed files alone, through a day of use. Installs
# the build tree into a fresh folder (DESTDIR), starts the installed
# orvinta-tunneld, with the installed orvinta-tunnel as its provider, in a
# service namespace, and the installed orvinta window under Xvfb in the same
# namespace, worked through its accessibility tree as assistive technology
# works it:
#  - first start: the privacy policy accepted, the service's setup sheet
#    (the socket unit installed, not enabled) enables it and goes away;
#  - a new account registered with the human verification, activated from
#    its mail and signed in: the connect screen with the fastest region;
#  - a pass started on the passes tab after its question; its countdown;
#  - WireGuard, Hushveil and OpenVPN chosen in the window and connected from
#    the browser host, each node's page through the tunnel, nothing left
#    behind after each disconnect;
#  - Simplified Chinese while connected; the protocol locked while it is,
#    then switched (disconnect, choose, connect): "已连接" and a page through
#    the new tunnel; back to English;
#  - smart routing with China direct: China's address reached outside the
#    tunnel, another one through it;
#  - headless chromium with the test extension connects and disconnects;
#  - a personal WireGuard file imported through the file chooser, connected
#    through the switch question while the service's tunnel runs, and back
#    to the service;
#  - IKEv2, whose node goes away: the failure and its reason on the screen,
#    the authorization left behind cleared;
#  - the window closed and started again while the tunnel runs: it restores
#    the session, disconnects; a lease that runs out (renewals refused);
#    signing out. After every step no route, rule or resolver of a tunnel is
#    left, and at the end no namespace of the run.
# The nodes come from the window lab's set-up (orvinta-lab-nodes).
#
# From the build folder come only the test tools that are never installed:
# the local backend, the node driver and systemd's stand-in (this machine runs
# no systemd). Every installed program runs under strace: none may open a
# file of the build folder, and the window must read the installed string
# tables (it runs in English, which only the tables give). strace stops only
# at the traced calls (--seccomp-bpf): stopping the window at every call made
# it too slow for its own time limits.
#
# Usage (as root): installed_run.sh BUILD PREFIX BACKEND NODES SYSTEMD OUT
# (NODES: orvinta-lab-nodes, the lab's node namespace and nodes)
# Exits 77 (skipped) without root or the tools it needs.
set -euo pipefail
build=$(cd "$1" && pwd) prefix=$2 backend=$3 nodes=$4 systemd=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3

fail() {
    echo "FAILED: $*" >&2
    # What the window showed when the step failed, beside the logs.
    local id
    if [[ -n ${display:-} ]] && id=$(DISPLAY=$display xdotool search --onlyvisible --name '^Orvinta$' 2>/dev/null | head -1) &&
        [[ -n $id ]]; then
        DISPLAY=$display import -window "$id" "$out/failed.png" 2>/dev/null && echo "--- the window: $out/failed.png" >&2
    fi
    exit 1
}
# skip WHY: what this machine lacks; CTest counts the run as skipped.
skip() {
    echo "SKIPPED: $*" >&2
    exit 77
}
[[ $(id -u) == 0 ]] || skip "needs root (namespaces, TUN devices, the tunnel service)"
for tool in Xvfb dbus-daemon strace xdotool import ip curl flock openssl sysctl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup)"
done
"$python" -c 'import pyatspi' 2>/dev/null || skip "python3-pyatspi is not installed (scripts/setup)"

# End-to-end runs of this machine take turns.
exec 9>"${ORVINTA_TURN_LOCK:-/tmp/orvinta-end-to-end.lock}"
flock 9

mkdir -p "$out"
rm -rf "$out"/*.png "$out/logs"
work=$(mktemp -d /tmp/orvinta-installed.XXXXXX)
chmod 711 "$work"
svc=orvi-s$$
pids=()
namespaces=()
finished=""
# spawn LOG COMMAND...: runs COMMAND in the background, its output to LOG,
# without the turn's lock; its pid goes to $spawned and the list to end.
spawn() {
    local log=$1
    shift
    ( exec "$@" 9>&- ) > "$log" 2>&1 &
    spawned=$!
    pids+=("$spawned")
}
# tree PID: the process and all it started, parents first.
tree() {
    local child
    echo "$1"
    for child in $(pgrep -P "$1" 2>/dev/null); do tree "$child"; done
}
# stop PID: ends the process and everything under it (strace leaves its
# tracee running when it is killed; the session bus its accessibility bus).
stop() {
    local pid
    for pid in $(tree "$1" | tac); do kill -TERM "$pid" 2>/dev/null || true; done
}
cleanup() {
    local status=$? i
    # The node driver ends its nodes and its namespace at the end of its input.
    if [[ -n ${LAB_PID:-} ]]; then
        local driver=$LAB_PID
        eval "exec ${LAB[1]}>&-"
        for _ in $(seq 300); do kill -0 "$driver" 2>/dev/null || break; sleep 0.1; done
    fi
    for (( i=${#pids[@]}-1; i>=0; i-- )); do stop "${pids[i]}"; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    rm -rf "/etc/netns/$svc"
    # Nothing of the run's namespaces stays, the node driver's included.
    for ns in "${namespaces[@]}" ${nodens:-}; do
        if ip netns list | grep -qw -- "$ns"; then
            echo "FAILED: left behind: the namespace $ns" >&2
            status=1
        fi
    done
    if [[ -z $finished ]]; then
        mkdir -p "$out/logs"
        cp "$work"/*.log "$work"/*.trace "$out/logs/" 2>/dev/null || true
        cp "$work/systemd-calls" "$out/logs/systemd-calls.log" 2>/dev/null || true
        echo "--- logs in $out/logs" >&2
        for log in "$work"/*.log; do echo "--- $log:" >&2; tail -15 "$log" >&2; done
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

# --- The installed files.
root=$work/root
DESTDIR=$root cmake --install "$build" > "$work/install.log" 2>&1 || fail "cmake --install failed"
installed=$root$prefix
tunneld=$installed/sbin/orvinta-tunneld
window=$installed/bin/orvinta
manifest=$installed/etc/chromium/native-messaging-hosts/com.orvinta.browser.json
for file in "$tunneld" "$window" "$manifest" "$installed/lib/orvinta/providers/com.orvinta.tunnel"; do
    [[ -e $file ]] || fail "not installed: ${file#"$root"}"
done
# The installed routing trust holds no key; this machine's lab trusts the
# local environment's, as a shipped build is given the service's: the build
# tree's trust list and local split policy, copied in (the window still opens
# nothing of the build folder).
cp "$build/share/orvinta/routing/trust.json" "$build/share/orvinta/routing/local-policy.json" \
    "$installed/share/orvinta/routing/" || fail "the build tree has no local routing trust"

# --- The namespaces: the service's, with a default route to the node's,
# which the node driver makes and keeps.
mkdir -p "$work/nodes" "$work/trust/ca"
coproc LAB { exec "$nodes" "$work/nodes" 2>"$work/nodes.log" 9>&-; }
read -r -t 60 word nodens <&"${LAB[0]}" && [[ $word == namespace ]] || fail "the node driver made no namespace"
ip netns add "$svc"
namespaces+=("$svc")
ip -n "$svc" link set lo up
ip link add up0 netns "$svc" type veth peer name node0 netns "$nodens"
ip -n "$svc" addr add 10.89.0.1/24 dev up0
ip -n "$nodens" addr add 10.89.0.2/24 dev node0
ip -n "$svc" link set up0 up
ip -n "$nodens" link set node0 up
ip -n "$svc" route add default via 10.89.0.2 dev up0
mkdir -p "/etc/netns/$svc"
echo "nameserver 10.89.0.2" > "/etc/netns/$svc/resolv.conf"
in_svc() { ip netns exec "$svc" "$@"; }

wait_for() {  # wait_for SECONDS WHAT COMMAND...
    local seconds=$1 what=$2
    shift 2
    local until=$(( SECONDS + seconds ))
    while (( SECONDS <= until )); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    fail "$what"
}

# --- The local backend, which asks for the human verification, and the
# local web origin that serves the verification page (a second backend on
# that origin's port).
port=8787
api="http://127.0.0.1:$port"
spawn "$work/backend.log" ip netns exec "$svc" "$backend" --port "$port"
wait_for 20 "the local backend did not start" grep -q "listening on" "$work/backend.log"
spawn "$work/web.log" ip netns exec "$svc" "$backend" --port 15173
wait_for 20 "the local web origin did not start" grep -q "listening on" "$work/web.log"
control() {  # control PATH JSON
    in_svc curl -sf -X POST "$api/__control/$1" -H 'Content-Type: application/json' --data-binary "$2"
}
control settings '{"verification_required":true}' >/dev/null || fail "the backend took no settings"

# A page on every address of the node namespace (the tunnel side too).
mkdir -p "$work/www"
echo "orvinta installed run" > "$work/www/index.html"
spawn "$work/www.log" ip netns exec "$nodens" "$python" -m http.server --bind 0.0.0.0 --directory "$work/www" 8080
# The address the node's web server saw the last page asked from.
last_client() { grep "GET /index.html" "$work/www.log" | tail -1 | cut -d' ' -f1; }

# --- A system bus of the run's own, with systemd's stand-in on it saying
# that the installed socket unit is enabled and running; a session bus for
# the accessibility bus.
cat > "$work/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$work/system-bus.sock</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*" eavesdrop="true"/>
<allow receive_sender="*"/><allow send_type="signal"/></policy></busconfig>
EOF
spawn "$work/system-bus.log" ip netns exec "$svc" dbus-daemon --config-file="$work/system-bus.conf" --nofork --nopidfile
wait_for 10 "the system bus did not start" test -S "$work/system-bus.sock"
system_bus="unix:path=$work/system-bus.sock"
spawn "$work/systemd.log" ip netns exec "$svc" env DBUS_SYSTEM_BUS_ADDRESS="$system_bus" \
    "$systemd" orvinta-tunneld.socket installed "$work/systemd-calls"
wait_for 10 "systemd's stand-in did not start" test -e "$work/systemd-calls"
spawn "$work/session-bus.log" ip netns exec "$svc" dbus-daemon --session \
    --address="unix:path=$work/session-bus.sock" --nofork --nopidfile
wait_for 10 "the session bus did not start" test -S "$work/session-bus.sock"
session_bus="unix:path=$work/session-bus.sock"

# Leak checks do not work under strace, which every installed program runs
# under. Qt WebEngine's own code (the verification page) frees with the size
# of another type, which the window's own tests do not count either.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:new_delete_type_mismatch=0"

# --- The nodes' probes. Ping sockets are allowed, as desktop systems allow
# them. San Jose's nodes answer at once (the node namespace), Tokyo's 40 ms
# later (a namespace of their own, whose kernel answers no echo and whose
# responder waits), Frankfurt's are not probed (the backend's own loopback
# endpoints are no probe URL): San Jose is the fastest.
in_svc sysctl -qw net.ipv4.ping_group_range="0 2147483647"
far=orvi-f$$
ip netns add "$far"
namespaces+=("$far")
ip -n "$far" link set lo up
ip link add far0 netns "$svc" type veth peer name far1 netns "$far"
ip -n "$svc" addr add 10.88.0.1/30 dev far0
ip -n "$far" addr add 10.88.0.2/30 dev far1
ip -n "$svc" link set far0 up
ip -n "$far" link set far1 up
ip netns exec "$far" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
spawn "$work/far-echo.log" ip netns exec "$far" "$python" "$here/slow_echo.py" 40
wait_for 10 "the far nodes' responder did not start" grep -q ready "$work/far-echo.log"
control region-probe '{"region_code":"us-sjc","probe_endpoint":"icmp://10.89.0.2"}' >/dev/null
control region-probe '{"region_code":"jp-tyo","probe_endpoint":"icmp://10.88.0.2"}' >/dev/null

# --- The installed tunnel service.
mkdir -p "$work/run" "$work/state"
chmod 755 "$work/run"
chmod 700 "$work/state"
socket=$work/run/tunneld.sock
provider_user=orvinta-provider
getent passwd "$provider_user" >/dev/null || provider_user=root
spawn "$work/tunneld.log" ip netns exec "$svc" strace --seccomp-bpf -f -qq -s 4096 -e trace=open,openat,execve \
    -o "$work/tunneld.trace" "$tunneld" --socket "$socket" --state-dir "$work/state" \
    --providers "$installed/lib/orvinta/providers" --provider-user "$provider_user" --log-level debug \
    --ikev2-trust "$work/trust/ca" --ikev2-dpd-seconds 2 --ikev2-retransmit-tries 2 --ikev2-retransmit-timeout 1
wait_for 30 "the installed service did not open its socket" test -S "$socket"
# Routes, rules and the resolver of the service namespace: what a tunnel
# changes and must give back.
net_state() {
    # The service's charon keeps its rule to its own (empty) table and its
    # TUN while it runs.
    in_svc ip route show table all | grep -v -e 'fe80:' -e '^multicast ff00::/8 dev ipsec0 ' || true
    in_svc ip rule | grep -v 'lookup 20523 *$' || true
    in_svc ip -6 rule | grep -v 'lookup 20523 *$' || true
    cat "/etc/netns/$svc/resolv.conf"
}
net_before=$(net_state)
as_before() { [[ $(net_state) == "$net_before" ]]; }
left_behind() {  # left_behind WHEN: fails with the difference unless all is as before
    local until=$(( SECONDS + 10 ))
    while (( SECONDS <= until )); do as_before && return 0; sleep 0.2; done
    fail "left behind $1: $(diff <(printf '%s\n' "$net_before") <(net_state) || true)"
}

# --- The display.
exec 8> "$work/display"
spawn "$work/xvfb.log" Xvfb -displayfd 8 -screen 0 1280x900x24 -nolisten tcp
exec 8>&-
wait_for 20 "Xvfb did not start" test -s "$work/display"
display=":$(tr -d '\n' < "$work/display")"

# --- The user's folders and settings: the browser extension allowed,
# English, the local backend; the privacy notice not yet accepted.
home=$work/home
mkdir -p "$home/config/orvinta" "$home/data" "$home/cache" "$home/state" "$home/group"
mkdir -m 700 "$home/run"
printf '{"api-url":{"text":"%s/"},"app-language":{"text":"en"},"browser-control-approved-v1":{"boolean":true}}\n' \
    "$api" > "$home/config/orvinta/orvinta.json"
user_env=(HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"
    XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run" ORVINTA_GROUP_DIR="$home/group"
    ORVINTA_TUNNELD_SOCKET="$socket" DBUS_SYSTEM_BUS_ADDRESS="$system_bus" DBUS_SESSION_BUS_ADDRESS="$session_bus"
    DISPLAY="$display" LANG=C.UTF-8 PATH=/usr/bin:/bin)
user_env+=(ASAN_OPTIONS="$ASAN_OPTIONS")
as_user() { in_svc env -i "${user_env[@]}" "$@"; }
ui() { as_user "$python" "$here/window.py" "$@"; }
browser() { as_user env INSTALLED_ROOT="$root" "$python" "$here/browser.py" "$manifest" local "$@"; }
# state_is STATE: the state the window tells a browser ("connected", ...).
state_is() { [[ $(browser status) == *"\"state\":\"$1\""* ]]; }

window_pid=""
start_window() {  # start_window RUN
    # From the home folder, as a desktop's launcher starts it.
    spawn "$work/window-$1.log" env -C "$home" ip netns exec "$svc" env -i "${user_env[@]}" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
        QTWEBENGINE_DISABLE_SANDBOX=1 strace --seccomp-bpf -f -qq -s 4096 -e trace=open,openat,execve \
        -o "$work/window-$1.trace" "$window"
    window_pid=$spawned
}
stop_window() {
    stop "$window_pid"
    for _ in $(seq 200); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$window_pid" 2>/dev/null && fail "the window did not end on SIGTERM"
    wait "$window_pid" 2>/dev/null || true
}
shot() {  # shot NAME: the window, once it has drawn and settled
    # Settled: two pictures taken one right after the other are the same. A
    # running pass counts down every second, so pictures taken further apart
    # on a loaded machine would never match.
    local id file="$out/$1.png" again="$work/again.png"
    id=$(DISPLAY=$display xdotool search --onlyvisible --name '^Orvinta$' | head -1) || fail "no window to take ($1)"
    for _ in $(seq 20); do
        sleep 0.5
        DISPLAY=$display import -window "$id" "$file" 2>>"$work/xvfb.log" || continue
        DISPLAY=$display import -window "$id" "$again" 2>>"$work/xvfb.log" || continue
        [[ $(md5sum < "$file") == $(md5sum < "$again") ]] && return 0
    done
    fail "the window did not settle for the screenshot $1"
}

# --- First run: the privacy gate and the service's setup.
start_window first
ui wait "push button:Privacy & Data Use" 90 || fail "the privacy gate did not come"
ui click "push button:Privacy & Data Use"
ui wait "heading:Privacy & Data Use" 20 || fail "the privacy policy did not open"
ui scroll "push button:Agree and Continue" 20 || fail "the privacy policy offers no way to accept"
shot 0-privacy-policy
ui click "push button:Agree and Continue"
ui gone "push button:Agree and Continue" 20 || fail "the privacy policy stays after accepting"
# The socket unit is installed but not enabled: the setup sheet asks to
# enable it, and goes away once systemd has enabled and started it.
ui wait "push button:Enable Service" 60 || fail "the setup sheet did not come while the service is not enabled"
shot 0-service-setup
ui click "push button:Enable Service"
ui gone "push button:Enable Service" 30 || fail "the setup sheet stays after enabling the service"
grep -q "^EnableUnitFiles orvinta-tunneld.socket" "$work/systemd-calls" || fail "the window did not enable the socket unit"
grep -q "^StartUnit orvinta-tunneld.socket" "$work/systemd-calls" || fail "the window did not start the socket unit"
grep -q '"vpn-data-disclosure-v1"' "$home/config/orvinta/orvinta.json" || fail "the acceptance of the privacy notice was not stored"
ui wait "push button:Sign In" 30 || fail "the sign-in page did not come"

# --- A new account: registered once the human verification has passed
# (the local web origin's page answers by itself), activated by the link of
# its mail (the development mailbox; followed here through the backend's
# control), signed in after a new verification.
email=lin@example.com password=lin-long-pass
# verified ACTION COUNT: the verification page has handed the app COUNT
# proofs for ACTION (the page tells so with a request of its own).
verified() {
    in_svc curl -sf "http://127.0.0.1:15173/__control/requests" | "$python" -c '
import json, sys
done = [r for r in json.load(sys.stdin)["requests"]
        if r["target"].startswith("/app-verification-complete?") and "action=" + sys.argv[1] in r["target"]]
sys.exit(0 if len(done) >= int(sys.argv[2]) else 1)' "$1" "$2"
}
ui click "push button:Create Account"
ui wait "Sign Up" 20 || fail "the registration form did not come"
ui type "Email" "$email"
ui type "Password (at least 8 characters)" "$password"
wait_for 60 "the verification of the registration did not pass" verified register 1
shot 1-sign-up
ui click "push button:Create Account"
ui wait "You're signed up. The activation email was written to the development mailbox. Click the link in it to activate your account, then sign in." 30 ||
    fail "the registration did not end with its notice"
ui wait "push button:Forgot password?" 10 || fail "the form did not go back to signing in after the registration"
registration=$(in_svc curl -sf "$api/__control/requests" | "$python" -c '
import json, sys
for r in json.load(sys.stdin)["requests"]:
    if r["method"] == "POST" and r["target"] == "/v1/auth/register":
        print(json.loads(r["body"]).get("turnstile_token", ""))
')
[[ $registration == local-proof-* ]] || fail "the registration carried no verification proof: $registration"
control activate "{\"email\":\"$email\"}" >/dev/null || fail "the backend has no account $email"
# The sign-in form's first verification came before the registration's.
wait_for 60 "the verification of the sign-in did not pass" verified login 2
shot 1-sign-in
ui click "push button:Sign In"
ui wait "Protocol" 60 || fail "the connect screen did not come after signing in"
echo "registered $email with the verification, activated, signed in"

# The fastest region is chosen once the probes are in; the region list shows
# what they measured.
ui wait "push button:Region, San Jose" 30 || fail "the fastest region (San Jose) was not chosen: $(ui names)"
ui click "push button:Region, San Jose"
ui wait "push button:Tokyo" 20 || fail "the region list did not open"
measured() { ! ui names | grep -q "Measuring"; }
wait_for 30 "the region list's latencies were not measured" measured
# Each region's latency line follows its name: San Jose's lowest, Tokyo's
# at least the far nodes' 40 ms, Frankfurt's none.
latencies=$(ui names | "$python" -c '
import re, sys
region, found = None, {}
for line in sys.stdin:
    role, name = (line.rstrip("\n").split("\t") + ["", ""])[:2]
    if role == "push button":
        region = name
    elif name.startswith("Network latency, ") and region:
        found[region] = name[len("Network latency, "):]
def ms(text):
    match = re.fullmatch(r"(\d+) ms", text or "")
    return int(match.group(1)) if match else None
sj, tokyo, frankfurt = (found.get(r) for r in ("San Jose", "Tokyo", "Frankfurt"))
print(found)
ok = ms(sj) is not None and ms(tokyo) is not None and ms(sj) < ms(tokyo) and ms(tokyo) >= 40 and ms(frankfurt) is None
sys.exit(0 if ok else 1)') || fail "the region list shows the latencies $latencies"
shot 2-regions
ui click "push button:Back"
ui wait "push button:Region, San Jose" 20 || fail "the region list did not close"
shot 2-connect-screen
echo "the connect screen chose the fastest region"

# --- A pass (bought elsewhere: the backend adds it), started on the passes
# tab after its question; its countdown runs.
ui wait "Start a pass to connect" 10 || fail "the connect screen does not ask for a pass"
control passes "{\"email\":\"$email\",\"duration_seconds\":604800}" >/dev/null || fail "the backend took no pass"
ui click "push button:Plans"
ui wait "push button:Start pass" 30 || fail "the passes tab does not offer to start the pass"
ui click "push button:Start pass"
ui wait "Start the Week pass now?" 10 || fail "starting the pass asked no question: $(ui names)"
shot 2-pass-question
ui click "push button:Start pass#-1"
ui wait "panel:*In use*" 30 || fail "the started pass is not in use"
left() {  # the seconds the current pass card shows left
    ui name "panel:*In use*" | "$python" -c '
import re, sys
found = re.search(r"(?:(\d+)d )?(\d+):(\d\d):(\d\d)\s*$", sys.stdin.read())
if not found: sys.exit("no time left in the card")
days, hours, minutes, seconds = (int(x or 0) for x in found.groups())
print(((days * 24 + hours) * 60 + minutes) * 60 + seconds)'
}
first_left=$(left) || fail "the pass card shows no time left: $(ui names)"
(( first_left <= 604800 && first_left > 604000 )) || fail "the pass shows $first_left s left of a week"
counted_down() { (( $(left) < first_left )); }
wait_for 10 "the pass's time left does not count down (stays at $first_left s)" counted_down
shot 2-pass-started
ui click "push button:Connect#-1"
ui wait "Tap the button above to start" 20 || fail "the connect screen does not offer to connect with the pass"
echo "the pass started after its question; it counts down from $first_left s"

held() { [[ $(control held '{"method":"POST","path":"/v1/vpn-sessions"}') == *'"count":1'* ]]; }
# The client's WireGuard key in the last session request, which must be for PROTOCOL.
client_key_for() {
    in_svc curl -sf "$api/__control/requests" | "$python" -c '
import json, sys
for r in reversed(json.load(sys.stdin)["requests"]):
    if r["method"] == "POST" and r["target"].startswith("/v1/vpn-sessions"):
        body = json.loads(r["body"])
        if body["client_auth"]["protocol"] != sys.argv[1]:
            sys.exit("the window asked for " + body["client_auth"]["protocol"])
        def find(v):
            if isinstance(v, dict):
                if isinstance(v.get("public_key"), str): return v["public_key"]
                v = list(v.values())
            if isinstance(v, list):
                for x in v:
                    k = find(x)
                    if k: return k
            return ""
        print(find(body) or "-"); break
' "$1"
}
# lab_start PROTOCOL KEY: the protocol's node; sets $side (its address inside
# the tunnel) and $connection (what the backend hands out for it).
lab_start() {
    local word rest
    echo "start $1 $2 $work/device-ca.pem $work/trust/ca" >&"${LAB[1]}"
    side="" connection=""
    while read -r -t 60 word rest <&"${LAB[0]}"; do
        case $word in
            side) side=$rest ;;
            connection) connection=$rest; return 0 ;;
            *) fail "the $1 node did not start: $word $rest" ;;
        esac
    done
    fail "the node driver did not answer for $1"
}
lab_stop() {
    local word
    echo stop >&"${LAB[1]}"
    read -r -t 60 word <&"${LAB[0]}" && [[ $word == stopped ]] || fail "the node driver did not stop the nodes"
}
# The window's words for what the day reads, in the language it shows.
words_en() {
    w_protocol=Protocol w_connected=Connected w_not_connected="Not connected" w_disconnect=Disconnect w_connect=Connect
    w_account=Account w_language=Language w_other_language=简体中文
}
words_zh() {
    w_protocol=连接协议 w_connected=已连接 w_not_connected=未连接 w_disconnect=断开连接 w_connect=连接
    w_account=账户 w_language=语言设置 w_other_language=English
}
words_en
# connect_with PROTOCOL TITLE REGION [FROM]: TITLE chosen in the window's
# protocol menu, connect asked from the browser extension for REGION (as a
# person asks from the browser), or with FROM "window" from the window's own
# connect button (the region the screen shows), the node started for the
# held session; connected, the node's page through the tunnel, "Connected"
# on the screen.
connect_with() {
    local raw=$1 title=$2 region=$3 from=${4:-browser} key=-
    ui click "push button:$w_protocol"
    # The menu's option, after the row that names the protocol chosen now.
    ui click "push button:$title#-1"
    ui wait "push button:$w_protocol" 10 || fail "the protocol menu did not close"
    [[ $(ui text "push button:$w_protocol") == "$title" ]] ||
        fail "the window shows the protocol $(ui text "push button:$w_protocol"), not $title"
    control hold '{"method":"POST","path":"/v1/vpn-sessions"}' >/dev/null
    if [[ $from == window ]]; then
        # The page's connect button comes before the tab of the same name.
        ui click "push button:$w_connect#1"
    else
        ( exec env -i "${user_env[@]}" INSTALLED_ROOT="$root" ip netns exec "$svc" "$python" "$here/browser.py" "$manifest" \
            local connect "$region" 9>&- ) > "$work/browser-connect-$raw.log" 2>&1 &
        pids+=($!)
    fi
    wait_for 60 "the window asked for no $title session" held
    key=$(client_key_for "$raw") || fail "the session request: $key"
    [[ $raw == wireguard || $raw == orvinta_hush ]] && [[ $key == - ]] && fail "the $title session request carries no key"
    lab_start "$raw" "$key"
    control node "{\"protocol\":\"$raw\",\"connection\":$connection}" >/dev/null
    control release '{"method":"POST","path":"/v1/vpn-sessions"}' >/dev/null
    # The window counts the tunnel connected once data came back through
    # it: a page is asked for now and then until it has.
    connected_after_traffic() {
        state_is connected && return 0
        in_svc curl -s --max-time 1 "http://$side:8080/index.html" >/dev/null 2>&1 || true
        return 1
    }
    wait_for 90 "the window did not tell the $title tunnel connected" connected_after_traffic
    ui wait "heading:$w_connected" 10 || fail "the status does not read $w_connected ($title)"
    ui wait "push button:$w_disconnect" 10 || fail "the window does not offer to disconnect ($title)"
    page=$(in_svc curl -s --max-time 10 "http://$side:8080/index.html") || true
    [[ $page == "orvinta installed run" ]] || fail "no page through the $title tunnel (got \"$page\")"
    [[ $(last_client) == "${side%.*}.2" ]] || fail "the page came from $(last_client), not through the $title tunnel"
    as_before && fail "the $title tunnel changed no route, rule or resolver"
    status=$(browser status) || fail "the installed browser host got no answer"
    [[ $status == *'"signedIn":true'* && $status == *'"state":"connected"'* && $status == *"\"protocol\":\"$raw\""* ]] ||
        fail "the browser host reads $status"
    shot "3-connected-$raw"
    echo "connected with $title ($from), \"$w_connected\", page through the tunnel"
}
# disconnect_from TITLE: the window's disconnect, nothing left behind, the
# page reached outside the tunnel, the node gone.
disconnect_from() {
    ui click "push button:$w_disconnect"
    wait_for 60 "the window did not disconnect from $1" state_is disconnected
    ui gone "push button:$w_disconnect" 10 || fail "the window still offers to disconnect from $1"
    ui wait "heading:$w_not_connected" 10 || fail "the status does not read $w_not_connected after $1"
    left_behind "after disconnecting from $1"
    [[ $(in_svc curl -s --max-time 10 "http://$side:8080/index.html") == "orvinta installed run" ]] ||
        fail "the node's page is not reached after disconnecting from $1"
    [[ $(last_client) == 10.89.0.1 ]] || fail "after disconnecting from $1 the page came from $(last_client)"
    lab_stop
}
in_svc curl -sf "$api/__control/device-ca" | "$python" -c 'import json, sys; print(json.load(sys.stdin)["pem"], end="")' \
    > "$work/device-ca.pem" || fail "the backend has no device CA"
connect_with wireguard WireGuard jp-tyo
disconnect_from WireGuard
connect_with orvinta_hush Hushveil jp-tyo
disconnect_from Hushveil
connect_with openvpn OpenVPN jp-tyo
disconnect_from OpenVPN
# IKEv2 comes once, below, where its node goes away: the service's charon
# trusts the responder it met first until it starts again.
connect_with wireguard WireGuard jp-tyo
echo "first run: WireGuard, Hushveil and OpenVPN through the window; browser status $status"

# switch_language CODE BUTTON: while connected, the language page (reached
# from the account tab in the language shown now) switches to BUTTON; the
# tab bar, the language page and the connect screen redraw in it, and the
# tunnel stays up. CODE (zh, en) names the words of the new language.
switch_language() {
    local code=$1 button=$2
    ui click "push button:$w_account"
    # Each language reads as one choice of several, the shown one checked.
    ui wait "radio button:$button" 3 2>/dev/null || ui click "push button:$w_language"
    ui click "radio button:$button"
    "words_$code"
    ui wait "push button:$w_account" 20 || fail "the tab bar did not redraw in $button"
    ui wait "$w_language" 10 || fail "the language page did not redraw in $button"
    ui checked "radio button:$button" || fail "the language $button does not read as checked"
    ! ui checked "radio button:$w_other_language" || fail "the language $w_other_language still reads as checked"
    shot "6-language-$code"
    # The tab comes after the connect page's own button of its name.
    ui click "push button:$w_connect#-1"
    ui wait "push button:$w_protocol" 20 || fail "the connect screen did not redraw in $button"
    ui wait "push button:$w_disconnect" 10 || fail "the connect screen in $button does not offer to disconnect"
    ui wait "heading:$w_connected" 10 || fail "the status in $button does not read $w_connected"
    state_is connected || fail "the tunnel did not stay up while the language changed to $button"
    shot "6-connect-$code"
    echo "language: $button while connected, the screens redrawn"
}

# --- The language: Simplified Chinese while connected. The protocol cannot
# be chosen while a tunnel is in use, so a person switches it by
# disconnecting, choosing and connecting again: OpenVPN from the window's
# own button, "已连接" and a page through the new tunnel. Back to English.
switch_language zh 简体中文
# A click on the locked row opens no menu (its options would show as the
# window settles) and leaves the tunnel as it is.
ui click "push button:$w_protocol"
shot 6-protocol-locked-zh
ui gone "push button:OpenVPN" 0 || fail "the protocol menu opened while connected"
state_is connected || fail "a click on the protocol row changed the connection"
disconnect_from WireGuard
connect_with openvpn OpenVPN jp-tyo window
shot 6-switched-zh
switch_language en English
disconnect_from OpenVPN
echo "protocol: locked while connected, switched from WireGuard to OpenVPN in Chinese"

# --- Smart routing with China direct, chosen before connecting (the
# routing row is locked while connected): an address of China's policy
# (1.0.0.0/16) on the node is reached from the service namespace's own
# address, another one through the tunnel.
ip -n "$nodens" addr add 1.0.0.10/32 dev lo
ip -n "$nodens" addr add 9.9.0.10/32 dev lo
ui click "push button:Routing"
ui click "push button:Smart routing"
ui click "push button:China" 30
ui click "push button:Back"
ui wait "push button:Routing" 10 || fail "the routing settings did not close"
[[ $(ui text "push button:Routing") == "Smart routing · China" ]] ||
    fail "the routing row reads \"$(ui text "push button:Routing")\" after choosing China"
connect_with wireguard WireGuard jp-tyo
[[ $(in_svc curl -s --max-time 10 http://1.0.0.10:8080/index.html) == "orvinta installed run" ]] ||
    fail "China's address is not reached with smart routing"
[[ $(last_client) == 10.89.0.1 ]] || fail "China's address was reached from $(last_client), not outside the tunnel"
[[ $(in_svc curl -s --max-time 10 http://9.9.0.10:8080/index.html) == "orvinta installed run" ]] ||
    fail "an address outside China is not reached with smart routing"
[[ $(last_client) == 10.64.0.2 ]] || fail "an address outside China was reached from $(last_client), not through the tunnel"
shot 7-smart-routing
disconnect_from WireGuard
ui click "push button:Routing"
ui click "push button:Full VPN"
ui click "push button:Back"
ui wait "push button:Routing" 10 || fail "the routing settings did not close"
[[ $(ui text "push button:Routing") == "Full VPN" ]] || fail "the routing row reads \"$(ui text "push button:Routing")\", not Full VPN"
ip -n "$nodens" addr del 1.0.0.10/32 dev lo
ip -n "$nodens" addr del 9.9.0.10/32 dev lo
echo "smart routing: China's address outside the tunnel, another one through it"

# --- A real browser: headless chromium with the test extension, through
# the installed program as its native-messaging host, reads the status,
# connects (WireGuard, as chosen in the window), fetches the node's page
# through the tunnel and disconnects.
if command -v chromium >/dev/null; then
    control hold '{"method":"POST","path":"/v1/vpn-sessions"}' >/dev/null
    spawn "$work/chromium.log" ip netns exec "$svc" env -i "${user_env[@]}" "$python" "$here/../Browser/chromium_test.py" \
        --lab http://10.64.0.1:8080/index.html $'orvinta installed run\n' "$window" chromium "$here/../Browser/extension" \
        "$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["allowed_origins"][0])' "$manifest")" \
        "$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["name"])' "$manifest")"
    chromium_pid=$spawned
    wait_for 90 "chromium's extension asked for no session" held
    key=$(client_key_for wireguard) || fail "the session request from the browser: $key"
    lab_start wireguard "$key"
    control node "{\"protocol\":\"wireguard\",\"connection\":$connection}" >/dev/null
    control release '{"method":"POST","path":"/v1/vpn-sessions"}' >/dev/null
    # The window counts the tunnel connected once data came back through it;
    # the browser's script asks for the page now and then while it waits.
    ended() { ! kill -0 "$chromium_pid" 2>/dev/null; }
    wait_for 240 "chromium's run did not end" ended
    wait "$chromium_pid" || fail "chromium's run failed: $(tail -20 "$work/chromium.log")"
    state_is disconnected || fail "the window is not disconnected after chromium's run"
    left_behind "after chromium's run"
    lab_stop
    echo "browser: chromium's extension read the status, connected, fetched the page, disconnected"
else
    echo "browser: chromium is not installed; the real browser's step did not run"
fi

# --- A personal WireGuard server: its file imported through the window's
# file chooser (which opens in the home folder, where the window started),
# connected through the switch question while the service's OpenVPN tunnel
# runs, its page through the personal tunnel, then back to the service
# through the page's own question, and the server deleted.
openssl genpkey -algorithm X25519 -out "$work/personal.pem" 2>/dev/null || fail "openssl made no X25519 key"
personal_private=$(openssl pkey -in "$work/personal.pem" -outform DER | tail -c 32 | base64)
personal_public=$(openssl pkey -in "$work/personal.pem" -pubout -outform DER | tail -c 32 | base64)
connect_with openvpn OpenVPN jp-tyo
service_side=$side
lab_start personal "$personal_public"
personal_side=$side side=$service_side
cat > "$home/Home Lab.conf" <<EOF
[Interface]
PrivateKey = $personal_private
Address = ${personal_side%.*}.2/32
DNS = $personal_side

[Peer]
PublicKey = $("$python" -c 'import json, sys; print(json.loads(sys.argv[1])["server_public_key"])' "$connection")
Endpoint = 10.89.0.2:51830
AllowedIPs = 0.0.0.0/0
EOF
ui click "push button:Personal Servers"
ui click "push button:Import Configuration" 20
ui click "push button:Choose Configuration File" 20
ui click "label:Home Lab.conf" 20 || fail "the file chooser does not list the home folder's file"
shot 8-personal-file
ui click "push button:Open"
ui wait "Home Lab.conf" 20 || fail "the import sheet does not show the chosen file"
[[ $(ui value "Server Name") == "Home Lab" ]] || fail "the server is not named after its file: \"$(ui value "Server Name")\""
ui click "push button:Continue"
ui wait "Server Configuration" 20 || fail "the profile editor did not come"
ui checked "radio button:Encrypted DNS (recommended)" || fail "the editor does not read encrypted DNS as checked first"
ui click "radio button:Use the DNS in the configuration"
wait_for 10 "the configuration's DNS does not read as checked" ui checked "radio button:Use the DNS in the configuration" 0
shot 8-personal-editor
ui click "push button:Save"
ui gone "push button:Save" 20 || fail "the profile editor stays after saving"
ui wait "panel:Home Lab" 20 || fail "the personal servers page does not list the new server"
# The row's connect button comes after the connect page's and the tab's.
ui click "push button:Connect#-1"
ui wait "Switch VPN Connection?" 20 || fail "connecting the personal server while connected asked no question"
ui wait "The current VPN will be disconnected first, then the chosen server will be connected." 5 ||
    fail "the switch question does not say what it does"
shot 8-personal-question
ui click "push button:Switch"
personal_connected() {
    ui wait "heading:Own server connected" 0 2>/dev/null && return 0
    in_svc curl -s --max-time 1 "http://$personal_side:8080/index.html" >/dev/null 2>&1 || true
    return 1
}
wait_for 90 "the window did not tell the personal server connected" personal_connected
[[ $(in_svc curl -s --max-time 10 "http://$personal_side:8080/index.html") == "orvinta installed run" ]] ||
    fail "no page through the personal tunnel"
[[ $(last_client) == "${personal_side%.*}.2" ]] || fail "the personal server's page came from $(last_client), not through its tunnel"
grep -q "^nameserver $personal_side" "/etc/netns/$svc/resolv.conf" || fail "the profile's DNS server is not the resolver"
[[ $(in_svc curl -s --max-time 10 "http://$service_side:8080/index.html") == "orvinta installed run" ]] &&
    [[ $(last_client) == "${personal_side%.*}.2" ]] || fail "the service's OpenVPN tunnel still runs beside the personal one"
ui wait "Home Lab" 10 || fail "the connect screen does not name the personal server"
shot 8-personal-connected
ui click "push button:Personal Servers"
ui click "push button:Switch to Orvinta" 20
ui wait "The current VPN will be disconnected and you will return to Orvinta." 20 ||
    fail "switching back to the service asked no question"
ui click "push button:Switch"
ui wait "heading:Not connected" 30 || fail "the personal server did not disconnect on the way back to the service"
ui gone "panel:Personal Servers" 20 || fail "the personal servers page stays after the switch back"
ui wait "push button:Region, Tokyo" 10 || fail "the connect screen does not show the service's choices again"
left_behind "after the personal server"
[[ $(in_svc curl -s --max-time 10 "http://$personal_side:8080/index.html") == "orvinta installed run" ]] &&
    [[ $(last_client) == 10.89.0.1 ]] || fail "after the personal server the page came from $(last_client)"
shot 8-personal-back
ui click "push button:Personal Servers"
ui click "push button:Delete" 20
ui click "push button:Delete#-1" 10
ui wait "Import a WireGuard or OpenVPN configuration to add a server." 20 || fail "the personal server was not deleted: $(ui names)"
ui click "push button:Back"
ui gone "panel:Personal Servers" 20 || fail "the personal servers page did not close"
lab_stop
echo "personal: WireGuard file imported, connected through the switch question, back to the service, deleted"

# --- IKEv2, whose node goes away: the service's dead-peer detection ends
# the tunnel and the screen shows the failure, its headline over the
# diagnostic (the window's alert carries failed account operations, not a
# tunnel's end); the authorization left behind is cleared, and nothing else
# is left.
connect_with ikev2 IKEv2 de-fra
echo lose >&"${LAB[1]}"
read -r -t 60 word <&"${LAB[0]}" && [[ $word == lost ]] || fail "the node driver did not lose the IKEv2 node"
# The tunnel's end is seen either as a failed statistics read ("Connection
# not completed") or, when the driver already reads the tunnel stopped, as
# figures whose lease reads 0 ("Authorization expired").
ended_shown() {
    ui wait "heading:Connection not completed" 0 2>/dev/null || ui wait "heading:Authorization expired" 0 2>/dev/null
}
wait_for 120 "the lost IKEv2 node is not shown" ended_shown
# failure_shown: the line under the failure's headline gives its reason.
failure_shown() {
    ui names | "$python" -c '
import sys
lines = [line.rstrip("\n").split("\t") for line in sys.stdin]
for at, line in enumerate(lines):
    if line[:2] in (["heading", "Connection not completed"], ["heading", "Authorization expired"]):
        following = lines[at + 1] if at + 1 < len(lines) else []
        if following[:1] == ["label"] and len(following) > 1 and len(following[1]) > 10:
            print(following[1]); sys.exit(0)
sys.exit(1)'
}
reason=$(failure_shown) || fail "the lost node's failure shows no reason: $(ui names)"
echo "the lost node: \"$reason\""
shot 9-node-lost
# clear_leftover WHAT: a session that ended by itself leaves its
# authorization, which the screen offers to clear; cleared, nothing is left.
clear_leftover() {
    ui wait "push button:Clear last authorization" 10 || fail "the screen offers no clean-up after $1"
    ui click "push button:Clear last authorization"
    ui gone "push button:Clear last authorization" 30 || fail "the clean-up after $1 did not end"
    ui wait "heading:Not connected" 30 || fail "the status does not read Not connected after $1"
    left_behind "after $1"
}
clear_leftover "the lost IKEv2 node"
lab_stop
echo "IKEv2: its node went away; the failure shown, cleared, nothing left behind"
connect_with wireguard WireGuard jp-tyo

# --- Second run: the service still runs, the user is signed in.
stop_window
[[ $(in_svc curl -s --max-time 10 http://10.64.0.1:8080/index.html) == "orvinta installed run" ]] ||
    fail "the tunnel ended with the window"
start_window second
ui wait "Protocol" 90 || fail "the second start did not come back to the connect screen"
ui gone "Sign In" 1 || fail "the second start asks to sign in again"
wait_for 30 "the second start does not tell the running tunnel" state_is connected
ui wait "push button:Disconnect" 10 || fail "the second start does not offer to disconnect"
status=$(browser status) || fail "the installed browser host got no answer (second run)"
[[ $status == *'"signedIn":true'* ]] || fail "the second start is not signed in: $status"
shot 4-second-run
# As a screen reader does it: the control's own action, no pointer.
ui press "push button:Disconnect"
wait_for 60 "the window did not disconnect" state_is disconnected
ui gone "push button:Disconnect" 10 || fail "the window still offers to disconnect"
left_behind "after disconnecting"
# The node's page is still reached, now outside the tunnel.
[[ $(in_svc curl -s --max-time 10 http://10.64.0.1:8080/index.html) == "orvinta installed run" ]] ||
    fail "the node's page is not reached after disconnecting"
[[ $(last_client) == 10.89.0.1 ]] || fail "after disconnecting the page came from $(last_client), not outside the tunnel"
shot 5-disconnected
lab_stop

# --- A lease that runs out: the backend stops renewing (it answers 503)
# and the session's short lease ends; the screen shows the end, the
# clean-up leaves nothing behind.
control settings '{"lease_lifetime":45,"renewal_refusal":{"status":503,"code":"maintenance"}}' >/dev/null
connect_with wireguard WireGuard jp-tyo
wait_for 150 "the end of the lease is not shown" ended_shown
reason=$(failure_shown) || fail "the end of the lease shows no reason: $(ui names)"
echo "the lease's end: \"$reason\""
shot 10-lease-over
control settings '{"lease_lifetime":600,"renewal_refusal":null}' >/dev/null
clear_leftover "the end of the lease"
lab_stop
echo "lease: renewals refused, the lease ran out, shown and cleared"
# --- Signing out: the sign-in page again, and the browser reads it.
ui click "push button:Account"
ui click "push button:Sign out"
# A click the window took before it was ready is made again; a sign-out
# that is only slow is waited for.
if ! ui wait "push button:Sign In" 5 2>/dev/null && ui wait "push button:Sign out" 0 2>/dev/null; then
    ui click "push button:Sign out"
fi
ui wait "push button:Sign In" 30 || fail "signing out did not come back to the sign-in page"
[[ $(browser status) == *'"signedIn":false'* ]] || fail "the browser host still reads signed in after signing out"
shot 7-signed-out
stop_window

# --- What the installed programs opened: nothing of the build folder, and
# the window's string tables from the installed prefix.
for trace in "$work"/*.trace; do
    if grep -E "\"$build/" "$trace" | grep -v ' = -1 ' > "$work/from-build.txt"; then
        fail "$(basename "$trace") opened files of the build folder: $(head -5 "$work/from-build.txt")"
    fi
done
grep -E "\"$installed/share/orvinta/l10n/en\.lproj/Localizable\.json\"" "$work/window-first.trace" | grep -qv ' = -1 ' ||
    fail "the window did not read the installed English string table"
grep -E "execve\(\"$installed/lib/orvinta/providers/com\.orvinta\.tunnel\"" "$work/tunneld.trace" | grep -qv ' = -1 ' ||
    fail "the service did not start the installed provider"
finished=yes
echo "screenshots in $out"
ls "$out"
