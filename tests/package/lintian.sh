#!/bin/sh
# lintian.sh BUILD CPACK - lintian finds no error nor warning in the Debian
# packages. Status 77 (a skip) where lintian is missing.
set -eu
build=$1 cpack=$2
command -v lintian >/dev/null || exit 77
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
cd "$build"
"$cpack" -G DEB -B "$d" >/dev/null
lintian --fail-on error,warning "$d"/*.deb 2>&1 | grep -v 'running with root privileges' | tee "$d/said" || true
! grep -q '^[EW]:' "$d/said"
