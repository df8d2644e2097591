#!/bin/sh
# install_windows.sh BUILD CMAKE - cmake --install puts depthos.exe, the
# sample, the README with Windows' line ends and its pictures in place, and
# the installed program answers under wine.
set -eu
build=$1 cmake=$2
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
"$cmake" --install "$build" --prefix "$d" >/dev/null
test -f "$d/depthos.exe"
test -f "$d/ring.pcx"
test -f "$d/docs/ring-stereogram.png"
grep -q "$(printf 'Quick start\r')" "$d/README.txt"
env WINEPREFIX="$build/wine" WINEDEBUG=-all wine "$d/depthos.exe" '?' | grep -q 'Usage : DEPTHOS <Source> <Destination>'
