#!/bin/sh
# install.sh BUILD CMAKE [RUN] - cmake --install puts the executable, the
# depth-map script and their manual pages in place, and the installed
# program answers. RUN starts the build's programs (an emulator, or nothing).
set -eu
build=$1 cmake=$2 run=${3:-}
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
"$cmake" --install "$build" --prefix "$d" >/dev/null
test -x "$d/bin/depthos"
test -x "$d/bin/depthos-depthmap"
gzip -dc "$d/share/man/man1/depthos.1.gz" | grep -q '^.TH DEPTHOS 1'
gzip -dc "$d/share/man/man1/depthos-depthmap.1.gz" | grep -q '^.TH DEPTHOS-DEPTHMAP 1'
$run "$d/bin/depthos" '?' | grep -q 'Usage : DEPTHOS <Source> <Destination>'
