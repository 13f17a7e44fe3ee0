#!/bin/bash
# Pictures of the personal servers page under Xvfb: the list empty, with
# several servers and with one connected, the import sheet and the editor.
# Usage: screens-personal.sh <Orvinta_For_Mac_WindowPersonal_tests> <folder>
set -euo pipefail
tests=$1 out=$2
mkdir -p "$out"
rm -f "$out"/personal-*.png
QT_QPA_PLATFORM=xcb ORVINTA_SCREENSHOT_DIR="$out" \
    xvfb-run -a -s "-screen 0 1280x900x24" "$tests" --gtest_filter='PersonalScreens.*'
ls "$out"/personal-*.png
