#!/bin/bash
# The connect screens in the real window under Xvfb (the xcb platform), light
# and dark, one of them while connected through the lab (as root).
# Usage: screens.sh <Orvinta_For_Mac_WindowConnect_tests> <folder>
set -euo pipefail
tests=$1 out=$2
mkdir -p "$out"
rm -f "$out"/*.png
ORVINTA_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x900x24" "$tests" --gtest_filter='ConnectWindow.*:ConnectLab.*'
ls "$out"
