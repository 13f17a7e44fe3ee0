#!/bin/bash
# The real orvinta under Xvfb: the personal servers page empty, with several
# servers and with one connected, the import sheet and the editor, light
# (English) and dark (Chinese), each saved as a screenshot. The local backend
# serves the sign-in; the helper stores the sign-in and the profiles the way
# the application does and stands in for the tunnel service.
# Usage: screens.sh <orvinta> <orvinta-local-backend> <screen-portal> <helper> <folder>
set -euo pipefail
orvinta=$1 backend=$2 portal=$3 helper=$4 out=$5

if [[ -z "${SCREENS_INSIDE:-}" ]]; then
    mkdir -p "$out"
    rm -f "$out"/*.png
    export SCREENS_INSIDE=1
    exec xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*" >&2
    for log in "$work"/*.log; do echo "--- $log:" >&2; tail -20 "$log" >&2; done
    echo "--- screenshots so far: $out" >&2
    exit 1
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'ada@example.com:secret\n' | "$backend" --port "$port" --users - --entitled > "$work/backend.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q . "$work/backend.log" && break; sleep 0.1; done

# Each shot must show something and differ from the shot before it; the
# window gets a few seconds to draw the new state, then must hold still.
previous=""
shot() {
    local name=$1 file="$out/$1.png" colours changed
    for _ in $(seq 1 20); do
        sleep 0.5
        import -window "$window" "$file" || continue
        colours=$(identify -format %k "$file")
        (( colours > 8 )) || continue
        if [[ -n "$previous" ]]; then
            changed=$(compare -metric AE "$previous" "$file" null: 2>&1 || true)
            [[ "${changed%% *}" != "0" ]] || continue
        fi
        sleep 0.5
        import -window "$window" "$out/next-$name.png"
        changed=$(compare -metric AE "$file" "$out/next-$name.png" null: 2>&1 || true)
        mv "$out/next-$name.png" "$file"
        [[ "${changed%% *}" == "0" ]] || continue
        previous="$file"
        return 0
    done
    fail "$name: the window did not show a new, settled state"
}

# A click at a point of the window (the layout of a 1280x900 screen).
at() {
    xdotool mousemove --window "$window" "$1" "$2" click 1
}

# The program's window once it shows, within a minute: a loaded machine
# starts the sanitized program slowly, and a window that goes away while the
# search reads it is an X error, not the end of the wait.
visible_window() {
    local deadline=$((SECONDS + 60)) found
    while ((SECONDS < deadline)); do
        kill -0 "$app" 2>/dev/null || return 1
        found=$(xdotool search --onlyvisible --name '^Orvinta$' 2>/dev/null | head -1) || true
        if [[ -n "$found" ]]; then
            echo "$found"
            return 0
        fi
        sleep 0.5
    done
    return 1
}

launch() {
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" ORVINTA_GROUP_DIR="$home/group" \
        XDG_RUNTIME_DIR="$home/run" ORVINTA_TUNNELD_SOCKET="$home/tunneld.sock" \
        "$orvinta" >> "$work/orvinta-$look.log" 2>&1 &
    app=$!
    pids+=($app)
    window=$(visible_window) || fail "no window ($look)"
    xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus "$window" || true
    # The tunnel service's setup sheet (no systemd here) is put off.
    shot "$look-0-setup-$1"
    xdotool key --window "$window" Escape
    # The connect page's time left ticks each second: it is not pictured.
    sleep 1.5
}
quit() {
    kill "$app"
    wait "$app" 2>/dev/null || true
}
helped() {
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" ORVINTA_GROUP_DIR="$home/group" \
        XDG_RUNTIME_DIR="$home/run" "$helper" "$@" >> "$work/helper-$look.log" 2>&1 || fail "helper $1 ($look)"
}

appearance() {
    look=$1
    local language=$2
    home="$work/$look"
    mkdir -p "$home/config/orvinta" "$home/data" "$home/group"
    mkdir -m 700 "$home/run"
    printf '{"api-url":{"text":"http://127.0.0.1:%s/"},"app-language":{"text":"%s"},"vpn-data-disclosure-v1":{"boolean":true}}\n' \
        "$port" "$language" > "$home/config/orvinta/orvinta.json"
    helped signin "http://127.0.0.1:$port/" ada@example.com secret
    local portalPid=""
    if [[ $look == dark ]]; then
        "$portal" --dark > "$work/portal.log" 2>&1 &
        portalPid=$!
        pids+=($portalPid)
        for _ in $(seq 1 50); do grep -q ready "$work/portal.log" && break; sleep 0.1; done
        grep -q ready "$work/portal.log" || fail 'the portal stand-in did not start'
    fi

    service
    launch first
    at $ENTRY
    shot "$look-1-personal-empty"
    at $IMPORT
    shot "$look-2-import-sheet"
    quit

    helped profiles "Home NAS" "Office" "Lab"
    launch again
    at $ENTRY
    shot "$look-3-personal-several"
    at $EDIT
    shot "$look-4-editor"
    quit
    unservice

    # The first profile's tunnel runs when the application starts.
    service "Home NAS"
    launch connected
    at $ENTRY
    shot "$look-5-personal-connected"
    quit
    unservice
    rm -f "$out/$look-0-"*.png

    [[ -z "$portalPid" ]] || kill "$portalPid" 2>/dev/null || true
}

# The tunnel service stand-in, until its standard input closes.
service() {
    rm -f "$home/service-input" "$home/tunneld.sock"
    mkfifo "$home/service-input"
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" ORVINTA_GROUP_DIR="$home/group" XDG_RUNTIME_DIR="$home/run" \
        "$helper" service "$home/tunneld.sock" "$@" < "$home/service-input" > "$work/service-$look.log" 2>&1 &
    servicePid=$!
    pids+=($servicePid)
    exec {hold}> "$home/service-input"
    for _ in $(seq 1 50); do grep -q ready "$work/service-$look.log" && break; sleep 0.1; done
    grep -q ready "$work/service-$look.log" || fail "the service stand-in did not start ($look)"
}
unservice() {
    exec {hold}>&-
    wait "$servicePid" 2>/dev/null || true
}

# Points of the controls in the window, found on the pictures of a first run
# (the Chinese texts take fewer lines above them).
ENTRY="300 30"
IMPORT="195 378" EDIT="66 352"
appearance light en
IMPORT="195 331" EDIT="66 329"
appearance dark zh-Hans
echo "screenshots in $out"
ls "$out"
