#!/bin/bash
# Every account page in German and in Chinese, drawn by the real window on
# Xvfb (the xcb platform) and saved as PNGs.
# Usage: screens.sh <Orvinta_For_Mac_WindowAccount_tests> <folder>
set -euo pipefail
tests=$1 out=$2
mkdir -p "$out"
rm -f "$out"/*.png
# The X libraries keep allocations the leak check cannot attribute; the
# offscreen runs of the same tests check for leaks.
ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND= ORVINTA_ACCOUNT_SCREENSHOT_DIR="$out" \
    xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- \
    "$tests" --gtest_filter='Languages/AccountScreens.*'
count=$(ls "$out"/*.png | wc -l)
(( count == 28 )) || { echo "FAILED: $count screenshots in $out, expected 28" >&2; exit 1; }
echo "screenshots in $out"
