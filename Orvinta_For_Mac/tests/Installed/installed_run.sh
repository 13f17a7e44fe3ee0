#!/bin/bash
# The system from its installed files alone. Installs the build tree into a
# fresh folder (DESTDIR), starts the installed orvinta-tunneld, with the
# installed orvinta-tunnel as its provider, in a service namespace, and the
# installed orvinta window under Xvfb in the same namespace. Signs in through
# the window (its accessibility tree, as assistive technology works it),
# chooses WireGuard, connects to a wireguard-test-node in a node namespace
# through the local backend and fetches the node's page through the tunnel.
# Then the window is closed and started again while the service runs: it
# restores the signed-in session without asking, and disconnects.
#
# From the build folder come only the test tools that are never installed:
# the local backend, the test node and systemd's stand-in (this machine runs
# no systemd). Every installed program runs under strace: none may open a
# file of the build folder, and the window must read the installed string
# tables (it runs in English, which only the tables give).
#
# Usage (as root): installed_run.sh BUILD PREFIX BACKEND NODE SYSTEMD OUT
set -euo pipefail
build=$(cd "$1" && pwd) prefix=$2 backend=$3 node=$4 systemd=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
[[ $(id -u) == 0 ]] || fail "needs root (namespaces, TUN devices, the tunnel service)"
for tool in Xvfb dbus-daemon strace xdotool import ip curl flock; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup)"
done
"$python" -c 'import pyatspi' 2>/dev/null || fail "python3-pyatspi is not installed (scripts/setup)"

# End-to-end runs of this machine take turns.
exec 9>"${ORVINTA_TURN_LOCK:-/tmp/orvinta-end-to-end.lock}"
flock 9

mkdir -p "$out"
rm -rf "$out"/*.png "$out/logs"
work=$(mktemp -d /tmp/orvinta-installed.XXXXXX)
chmod 711 "$work"
svc=orvi-s$$
nodens=orvi-n$$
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
    for (( i=${#pids[@]}-1; i>=0; i-- )); do stop "${pids[i]}"; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    rm -rf "/etc/netns/$svc"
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

# --- The namespaces: the service's, with a default route to the node's.
ip netns add "$svc"
namespaces+=("$svc")
ip netns add "$nodens"
namespaces+=("$nodens")
ip -n "$svc" link set lo up
ip -n "$nodens" link set lo up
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
    for _ in $(seq $(( seconds * 10 ))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    fail "$what"
}

# --- The local backend, with an account whose pass is active.
port=8787
api="http://127.0.0.1:$port"
printf 'ada@example.com:secret-pass\n' > "$work/users"
chmod 600 "$work/users"
spawn "$work/backend.log" ip netns exec "$svc" "$backend" --port "$port" --users "$work/users" --entitled
wait_for 20 "the local backend did not start" grep -q "listening on" "$work/backend.log"
control() {  # control PATH JSON
    in_svc curl -sf -X POST "$api/__control/$1" -H 'Content-Type: application/json' --data-binary "$2"
}

# A page on every address of the node namespace (the tunnel side too).
mkdir -p "$work/www"
echo "orvinta installed run" > "$work/www/index.html"
spawn "$work/www.log" ip netns exec "$nodens" "$python" -m http.server --bind 0.0.0.0 --directory "$work/www" 8080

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
    "$systemd" orvinta-tunneld.socket running "$work/systemd-calls"
wait_for 10 "systemd's stand-in did not start" test -e "$work/systemd-calls"
spawn "$work/session-bus.log" ip netns exec "$svc" dbus-daemon --session \
    --address="unix:path=$work/session-bus.sock" --nofork --nopidfile
wait_for 10 "the session bus did not start" test -S "$work/session-bus.sock"
session_bus="unix:path=$work/session-bus.sock"

# Leak checks do not work under strace, which every installed program runs under.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

# --- The installed tunnel service.
mkdir -p "$work/run" "$work/state"
chmod 755 "$work/run"
chmod 700 "$work/state"
socket=$work/run/tunneld.sock
provider_user=orvinta-provider
getent passwd "$provider_user" >/dev/null || provider_user=root
spawn "$work/tunneld.log" ip netns exec "$svc" strace -f -qq -s 4096 -e trace=open,openat,execve \
    -o "$work/tunneld.trace" "$tunneld" --socket "$socket" --state-dir "$work/state" \
    --providers "$installed/lib/orvinta/providers" --provider-user "$provider_user" --log-level debug
wait_for 30 "the installed service did not open its socket" test -S "$socket"

# --- The display.
exec 8> "$work/display"
spawn "$work/xvfb.log" Xvfb -displayfd 8 -screen 0 1280x900x24 -nolisten tcp
exec 8>&-
wait_for 20 "Xvfb did not start" test -s "$work/display"
display=":$(tr -d '\n' < "$work/display")"

# --- The user's folders and settings: the privacy notice accepted before,
# the browser extension allowed, English, the local backend.
home=$work/home
mkdir -p "$home/config/orvinta" "$home/data" "$home/cache" "$home/state" "$home/group"
mkdir -m 700 "$home/run"
printf '{"api-url":{"text":"%s/"},"app-language":{"text":"en"},"vpn-data-disclosure-v1":{"boolean":true},"browser-control-approved-v1":{"boolean":true}}\n' \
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
    spawn "$work/window-$1.log" ip netns exec "$svc" env -i "${user_env[@]}" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
        QTWEBENGINE_DISABLE_SANDBOX=1 strace -f -qq -s 4096 -e trace=open,openat,execve \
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
    local id file="$out/$1.png" previous=""
    id=$(DISPLAY=$display xdotool search --onlyvisible --name '^Orvinta$' | head -1) || fail "no window to take ($1)"
    for _ in $(seq 20); do
        sleep 0.5
        DISPLAY=$display import -window "$id" "$file" 2>>"$work/xvfb.log" || continue
        local sum
        sum=$(md5sum < "$file")
        [[ $sum == "$previous" ]] && return 0
        previous=$sum
    done
    fail "the window did not settle for the screenshot $1"
}

# --- First run: sign in, choose WireGuard, connect, a page through the tunnel.
start_window first
ui wait "push button:Sign In" 90 || fail "the sign-in page did not come"
ui type "Email" "ada@example.com"
ui type "Password" "secret-pass"
shot 1-sign-in
ui click "push button:Sign In"
ui wait "Protocol" 60 || fail "the connect screen did not come after signing in"
ui click "push button:Protocol"
ui click "WireGuard"
control hold '{"method":"POST","path":"/v1/vpn-sessions"}' >/dev/null
shot 2-connect-screen
# The region and the press of connect come from the browser extension, as a
# person asks from the browser (the window has chosen no region yet).
region=$(browser status | "$python" -c 'import json, sys; print(json.load(sys.stdin)["snapshot"]["regions"][0]["code"])') ||
    fail "the window offers no region"
( exec env -i "${user_env[@]}" INSTALLED_ROOT="$root" ip netns exec "$svc" "$python" "$here/browser.py" "$manifest" \
    local connect "$region" 9>&- ) > "$work/browser-connect.log" 2>&1 &
pids+=($!)
held() { [[ $(control held '{"method":"POST","path":"/v1/vpn-sessions"}') == *'"count":1'* ]]; }
wait_for 60 "the window asked for no session" held
request=$(in_svc curl -sf "$api/__control/requests")
client_key=$(printf '%s' "$request" | "$python" -c '
import json, sys
for r in reversed(json.load(sys.stdin)["requests"]):
    if r["method"] == "POST" and r["target"].startswith("/v1/vpn-sessions"):
        body = json.loads(r["body"])
        if body["client_auth"]["protocol"] != "wireguard":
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
        print(find(body)); break
')
[[ -n $client_key ]] || fail "the session request carries no WireGuard key: $request"
"$python" - "$work/node.key" <<'PY'
import base64, os, sys
key = bytearray(os.urandom(32)); key[0] &= 248; key[31] = (key[31] & 127) | 64
with open(os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o600), "w") as f: f.write(base64.b64encode(bytes(key)).decode() + "\n")
PY
node_public=$(openssl pkey -inform DER -in <( (printf '\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x6e\x04\x22\x04\x20'; base64 -d "$work/node.key") ) \
    -pubout -outform DER | tail -c 32 | base64)
mkfifo "$work/node.in"
spawn "$work/node.in" sleep infinity
( exec ip netns exec "$nodens" "$node" --key-file "$work/node.key" --peer "$client_key" --allowed-ip 10.64.0.2/32 \
    --listen-port 51820 --tun wgn0 --tun-address 10.64.0.1/24 9>&- ) < "$work/node.in" > "$work/node.log" 2>&1 &
pids+=($!)
wait_for 20 "the WireGuard node did not start" grep -q "^ready" "$work/node.log"
control node "{\"protocol\":\"wireguard\",\"connection\":{\"endpoint_host\":\"10.89.0.2\",\"endpoint_port\":51820,
  \"server_public_key\":\"$node_public\",\"tunnel_addresses\":[\"10.64.0.2/32\"],\"allowed_ips\":[\"0.0.0.0/0\"],
  \"dns_servers\":[\"10.64.0.1\"]}}" >/dev/null
control release '{"method":"POST","path":"/v1/vpn-sessions"}' >/dev/null
wait_for 90 "the window did not tell the tunnel connected" state_is connected
ui wait "push button:Disconnect" 10 || fail "the window does not offer to disconnect"
page=$(in_svc curl -s --max-time 10 http://10.64.0.1:8080/index.html) || true
[[ $page == "orvinta installed run" ]] || fail "no page through the tunnel (got \"$page\")"
status=$(browser status) || fail "the installed browser host got no answer"
[[ $status == *'"signedIn":true'* && $status == *'"state":"connected"'* && $status == *'"protocol":"wireguard"'* ]] ||
    fail "the browser host reads $status"
shot 3-connected
echo "first run: signed in, connected with WireGuard, page through the tunnel; browser status $status"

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
ui press "push button:Disconnect"
wait_for 60 "the window did not disconnect" state_is disconnected
ui wait "push button:Connect" 10 || fail "the window does not offer to connect again"
in_svc curl -s --max-time 3 http://10.64.0.1:8080/index.html >/dev/null && fail "the page is still reached after disconnecting"
shot 5-disconnected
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
