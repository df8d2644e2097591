#!/bin/sh
# zip_windows.sh BUILD CMAKE CPACK - the zip for Windows users holds the
# program, the sample, the README and its pictures.
set -eu
build=$1 cmake=$2 cpack=$3
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
cd "$build"
"$cpack" -G ZIP -B "$d" >/dev/null
"$cmake" -E tar tf "$d"/*.zip > "$d/list"
grep -q '/depthos.exe$' "$d/list"
grep -q '/ring.pcx$' "$d/list"
grep -q '/README.txt$' "$d/list"
grep -q '/docs/ring-depth.png$' "$d/list"
