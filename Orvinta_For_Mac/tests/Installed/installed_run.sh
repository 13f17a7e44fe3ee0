#!/bin/bash
# The system from its installed files alone, through a day of use. Installs
# the build tree into a fresh folder (DESTDIR), starts the installed
# orvinta-tunneld, with the installed orvinta-tunnel as its provider, in a
# service namespace, and the installed orvinta window under Xvfb in the same
# namespace, worked through its accessibility tree as assistive technology
# works it:
#  - first start: the privacy policy accepted, the service's setup sheet
#    (the socket unit installed, not enabled) enables it and goes away;
#  - sign in; WireGuard, Hushveil, OpenVPN and IKEv2 chosen in the window and
#    connected from the browser host, each node's page through the tunnel,
#    nothing left behind after each disconnect;
#  - Simplified Chinese and back while connected;
#  - headless chromium with the test extension connects and disconnects;
#  - IKEv2;
#  - the window closed and started again while the tunnel runs: it restores
#    the session, disconnects; signing out.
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
for tool in Xvfb dbus-daemon strace xdotool import ip curl flock; do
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

# Leak checks do not work under strace, which every installed program runs under.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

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
    spawn "$work/window-$1.log" ip netns exec "$svc" env -i "${user_env[@]}" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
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

# --- First run: the privacy gate, the service's setup, sign in, choose
# WireGuard, connect, a page through the tunnel.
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
ui type "Email" "ada@example.com"
ui type "Password" "secret-pass"
shot 1-sign-in
ui click "push button:Sign In"
ui wait "Protocol" 60 || fail "the connect screen did not come after signing in"
shot 2-connect-screen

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
# connect_with PROTOCOL TITLE REGION: TITLE chosen in the window's protocol
# menu, connect asked from the browser extension for REGION (as a person
# asks from the browser), the node started for the held session; connected,
# the node's page through the tunnel, "Connected" on the screen.
connect_with() {
    local raw=$1 title=$2 region=$3 key=-
    ui click "push button:Protocol"
    ui click "$title"
    ui wait "push button:Protocol" 10 || fail "the protocol menu did not close"
    [[ $(ui text "push button:Protocol") == "$title" ]] || fail "the window shows the protocol $(ui text "push button:Protocol"), not $title"
    control hold '{"method":"POST","path":"/v1/vpn-sessions"}' >/dev/null
    ( exec env -i "${user_env[@]}" INSTALLED_ROOT="$root" ip netns exec "$svc" "$python" "$here/browser.py" "$manifest" \
        local connect "$region" 9>&- ) > "$work/browser-connect-$raw.log" 2>&1 &
    pids+=($!)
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
    ui wait "heading:Connected" 10 || fail "the status does not read Connected ($title)"
    ui wait "push button:Disconnect" 10 || fail "the window does not offer to disconnect ($title)"
    page=$(in_svc curl -s --max-time 10 "http://$side:8080/index.html") || true
    [[ $page == "orvinta installed run" ]] || fail "no page through the $title tunnel (got \"$page\")"
    [[ $(last_client) == "${side%.*}.2" ]] || fail "the page came from $(last_client), not through the $title tunnel"
    as_before && fail "the $title tunnel changed no route, rule or resolver"
    status=$(browser status) || fail "the installed browser host got no answer"
    [[ $status == *'"signedIn":true'* && $status == *'"state":"connected"'* && $status == *"\"protocol\":\"$raw\""* ]] ||
        fail "the browser host reads $status"
    shot "3-connected-$raw"
    echo "connected with $title in $region, page through the tunnel"
}
# disconnect_from TITLE: the window's disconnect, nothing left behind, the
# page reached outside the tunnel, the node gone.
disconnect_from() {
    ui click "push button:Disconnect"
    wait_for 60 "the window did not disconnect from $1" state_is disconnected
    ui gone "push button:Disconnect" 10 || fail "the window still offers to disconnect from $1"
    ui wait "heading:Not connected" 10 || fail "the status does not read Not connected after $1"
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

# --- The language: Simplified Chinese while connected, and back; the tab
# bar, the language page and the connect screen redraw each time.
ui click "push button:Account"
ui click "push button:Language"
ui click "push button:简体中文"
ui wait "push button:账户" 20 || fail "the tab bar did not redraw in Chinese"
ui wait "语言设置" 10 || fail "the language page did not redraw in Chinese"
shot 6-language-zh
ui click "push button:连接"
ui wait "push button:连接协议" 20 || fail "the connect screen did not redraw in Chinese"
ui wait "push button:断开连接" 10 || fail "the connect screen in Chinese does not offer to disconnect"
ui wait "heading:已连接" 10 || fail "the status in Chinese does not read 已连接"
state_is connected || fail "the tunnel did not stay up while the language changed"
shot 6-connect-zh
ui click "push button:账户"
ui wait "push button:English" 3 2>/dev/null || ui click "push button:语言设置"
ui click "push button:English"
ui wait "push button:Account" 20 || fail "the tab bar did not redraw in English"
ui click "push button:Connect"
ui wait "push button:Protocol" 20 || fail "the connect screen did not redraw in English"
ui wait "push button:Disconnect" 10 || fail "the connect screen in English does not offer to disconnect"
ui wait "heading:Connected" 10 || fail "the status in English does not read Connected"
shot 6-connect-en
echo "language: Chinese and back to English, the screens redrawn"

# --- A real browser: headless chromium with the test extension, through
# the installed program as its native-messaging host, reads the status,
# connects (WireGuard, as chosen in the window), fetches the node's page
# through the tunnel and disconnects.
disconnect_from WireGuard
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

# --- IKEv2.
connect_with ikev2 IKEv2 de-fra
disconnect_from IKEv2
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
ui click "push button:Disconnect"
wait_for 60 "the window did not disconnect" state_is disconnected
ui gone "push button:Disconnect" 10 || fail "the window still offers to disconnect"
left_behind "after disconnecting"
# The node's page is still reached, now outside the tunnel.
[[ $(in_svc curl -s --max-time 10 http://10.64.0.1:8080/index.html) == "orvinta installed run" ]] ||
    fail "the node's page is not reached after disconnecting"
[[ $(last_client) == 10.89.0.1 ]] || fail "after disconnecting the page came from $(last_client), not outside the tunnel"
shot 5-disconnected
lab_stop
# --- Signing out: the sign-in page again, and the browser reads it.
ui click "push button:Account"
ui click "push button:Sign out"
ui wait "push button:Sign In" 5 || ui click "push button:Sign out"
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
