#!/bin/bash
# The real orvinta under Xvfb against the local backend: the privacy gate,
# the policy, acceptance, the tunnel service's setup sheet and the sign-in
# page, each saved as a screenshot, in the light (English) and the dark
# (Chinese) appearance.
# Usage: screens.sh <orvinta> <orvinta-local-backend> <screen-portal> <folder>
set -euo pipefail
orvinta=$1 backend=$2 portal=$3 out=$4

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
    echo "--- windows:" >&2
    xwininfo -root -tree 2>&1 | grep -i orvinta >&2 || echo "(no orvinta window)" >&2
    for log in "$work"/*.log; do echo "--- $log:" >&2; tail -20 "$log" >&2; done
    echo "--- screenshots so far: $out" >&2
    exit 1
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'ada@example.com:secret\n' | "$backend" --port "$port" --users - > "$work/backend.log" 2>&1 &
pids+=($!)

# Each shot must show something and differ from the shot before it; the
# window gets a few seconds to draw the new state.
previous=""
shot() {
    local name=$1 window=$2 file="$out/$1.png" colours changed
    for attempt in $(seq 1 20); do
        sleep 0.5
        import -window "$window" "$file" || continue
        colours=$(identify -format %k "$file")
        (( colours > 8 )) || continue
        if [[ -n "$previous" ]]; then
            changed=$(compare -metric AE "$previous" "$file" null: 2>&1 || true)
            [[ "${changed%% *}" != "0" ]] || continue
        fi
        # Settled: the same picture half a second later.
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

appearance() {
    local look=$1 language=$2 home="$work/$1"
    mkdir -p "$home/config/orvinta" "$home/data" "$home/group"
    mkdir -m 700 "$home/run"
    printf '{"api-url":{"text":"http://127.0.0.1:%s/"},"app-language":{"text":"%s"}}\n' "$port" "$language" \
        > "$home/config/orvinta/orvinta.json"
    local portalPid=""
    if [[ $look == dark ]]; then
        "$portal" --dark > "$work/portal.log" 2>&1 &
        portalPid=$!
        pids+=($portalPid)
        for _ in $(seq 1 50); do grep -q ready "$work/portal.log" && break; sleep 0.1; done
        grep -q ready "$work/portal.log" || fail 'the portal stand-in did not start'
    fi
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" ORVINTA_GROUP_DIR="$home/group" \
        XDG_RUNTIME_DIR="$home/run" "$orvinta" > "$work/orvinta-$look.log" 2>&1 &
    local app=$!
    pids+=($app)
    local window
    window=$(timeout 10 xdotool search --sync --onlyvisible --name '^Orvinta$' | head -1) || fail "no window ($look)"
    xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus "$window" || true

    shot "$look-1-privacy-gate" "$window"
    # Tab past the e-mail and password fields and "创建账户" to "我同意" and
    # open the policy with Space.
    xdotool key --window "$window" Tab Tab Tab Tab space
    shot "$look-2-privacy-policy" "$window"
    # The policy's controls: back, "完成", then "同意并继续".
    xdotool key --window "$window" Tab Tab Tab space
    shot "$look-3-setup-sheet" "$window"
    xdotool key --window "$window" Escape
    shot "$look-4-sign-in" "$window"
    grep -q '"vpn-data-disclosure-v1":{"boolean":true}' "$home/config/orvinta/orvinta.json" ||
        fail "the acceptance was not stored ($look)"
    kill "$app"
    wait "$app" 2>/dev/null || true
    [[ -z "$portalPid" ]] || kill "$portalPid" 2>/dev/null || true
}

# Light in English, dark in Chinese (the source texts, in the CJK font).
appearance light en
appearance dark zh-Hans
echo "screenshots in $out"
ls "$out"
