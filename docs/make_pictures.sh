#!/bin/sh
# Remakes the README's pictures from the project's own run: the sample depth
# map and its stereogram, as PNG files in docs/. Needs a built depthos
# (build/depthos) and netpbm's pcxtoppm and pnmtopng.
#   sh docs/make_pictures.sh [BUILD-FOLDER]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 samples/make_sample.py "$work/ring.pcx"
cmp -s "$work/ring.pcx" samples/ring.pcx || { echo "samples/ring.pcx is not the generator's output" >&2; exit 1; }
"$build/depthos" samples/ring.pcx "$work/stereogram.pcx" >/dev/null
pcxtoppm samples/ring.pcx | pnmtopng > docs/ring-depth.png
pcxtoppm "$work/stereogram.pcx" | pnmtopng > docs/ring-stereogram.png
echo "wrote docs/ring-depth.png and docs/ring-stereogram.png"
