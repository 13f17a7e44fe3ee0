#!/usr/bin/env bash
# The real orvinta under Xvfb: a browser's first "openApp" (through the host
# program) brings up the approval prompt; the screen is saved.
# Usage: prompt_shot.sh <orvinta> <allowed origin> <folder>
set -euo pipefail
orvinta=$1 origin=$2 out=$3
work=$(mktemp -d /tmp/orvinta-prompt-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$out"

request() {
    python3 -c 'import json,struct,sys,uuid
m=json.dumps({"v":1,"id":str(uuid.uuid4()).upper(),"environment":"local","command":"openApp"}).encode()
sys.stdout.buffer.write(struct.pack("<I",len(m))+m)'
}

shot() {
    local look=$1 home="$work/$1"
    mkdir -p "$home/config/orvinta" "$home/data"
    mkdir -m 700 "$home/run"
    printf '{"vpn-data-disclosure-v1":{"boolean":true},"app-language":{"text":"zh-Hans"}}\n' \
        > "$home/config/orvinta/orvinta.json"
    env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" ORVINTA_GROUP_DIR="$home/group" \
        XDG_RUNTIME_DIR="$home/run" QT_QUICK_BACKEND=software "$orvinta" > "$work/orvinta-$look.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [[ -S $home/run/orvinta/.orvinta-browser-local.sock ]] && break; sleep 0.1; done
    [[ -S $home/run/orvinta/.orvinta-browser-local.sock ]] || { cat "$work/orvinta-$look.log" >&2; exit 1; }
    request | env HOME="$home" XDG_RUNTIME_DIR="$home/run" "$orvinta" "$origin" > "$work/reply-$look" &
    pids+=($!)
    sleep 3
    import -window root "$out/prompt-$look.png"
    kill "${pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    pids=()
}

export -f shot request
for look in light; do
    xvfb-run -a -s "-screen 0 800x900x24" bash -c "$(declare -f shot request); work='$work'; out='$out'; orvinta='$orvinta'; origin='$origin'; pids=(); shot $look"
done
ls "$out"/prompt-*.png
