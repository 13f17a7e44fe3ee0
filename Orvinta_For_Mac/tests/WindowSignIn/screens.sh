#!/bin/bash
# Screenshots of the sign-in screens (German and Chinese) in the real window
# under Xvfb (xcb platform), against the local backend and
# its verification pages.
# Usage: screens.sh <Orvinta_For_Mac_WindowSignIn_tests> <folder>
set -euo pipefail
tests=$1 out=$2
mkdir -p "$out"
rm -f "$out"/*.png
run=$(mktemp -d)
chmod 700 "$run"
trap 'rm -rf "$run"' EXIT
# Leaks are the offscreen tests' to find; here the X client libraries that
# are unloaded at exit leave allocations no stack can name.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" XDG_RUNTIME_DIR="$run" QT_QPA_PLATFORM=xcb ORVINTA_SIGNIN_SHOTS="$out" \
    xvfb-run -a -s "-screen 0 1280x900x24" "$tests" --gtest_filter='Languages/SignInScreenshots.*'
ls "$out"
