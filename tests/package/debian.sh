#!/bin/sh
# debian.sh BUILD CPACK [RUN] - the three Debian packages, unpacked with
# dpkg -x into a scratch root, hold the program, its manual page, the
# header and the shared library, and the program answers. Status 77 (a
# skip) where dpkg is missing.
set -eu
build=$1 cpack=$2 run=${3:-}
command -v dpkg >/dev/null || exit 77
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
cd "$build"
"$cpack" -G DEB -B "$d" >/dev/null
for p in depthos libdepthos1 libdepthos-dev; do
  dpkg -x "$d"/"$p"_*.deb "$d/root"
done
test -f "$d/root/usr/share/man/man1/depthos.1.gz"
test -f "$d/root/usr/include/depthos.h"
ls "$d"/root/usr/lib/*/libdepthos.so.1 >/dev/null
$run "$d/root/usr/bin/depthos" '?' | grep -q 'Usage : DEPTHOS <Source> <Destination>'
# The Python module, where it was built: Debian's Python imports it from
# the package's folder and converts.
if ls "$d"/python3-depthos_*.deb >/dev/null 2>&1; then
  dpkg -x "$d"/python3-depthos_*.deb "$d/root"
  PYTHONPATH="$d/root/usr/lib/python3/dist-packages" /usr/bin/python3 -c "
import depthos, numpy
indices, palette = depthos.stereogram(numpy.zeros((3, 24), numpy.uint8))
assert indices.shape == (3, 24) and palette.shape == (256, 3)"
fi
