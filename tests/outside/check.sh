#!/bin/sh
# Installs the build into a scratch prefix, builds the outside program
# against it through the CMake package and through pkg-config, and has each,
# and a Python program through ctypes, convert a depth map as the command
# line does; a refusal must say why.
#   check.sh BUILD-FOLDER SOURCE-FOLDER CMAKE
set -eu
build=$1 source=$2 cmake=$3
command -v cc >/dev/null || { echo "no C compiler"; exit 77; }
command -v pkg-config >/dev/null || { echo "no pkg-config"; exit 77; }
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
"$cmake" --install "$build" --prefix "$d/prefix" >/dev/null
libdir=$(dirname "$(find "$d/prefix" -name 'libdepthos.so' | head -n 1)")
"$cmake" -S "$source/tests/outside" -B "$d/cmake" -DCMAKE_PREFIX_PATH="$d/prefix" >/dev/null
"$cmake" --build "$d/cmake" >/dev/null
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc "$source/tests/outside/convert.c" $(pkg-config --cflags --libs depthos) -o "$d/pkgconfig-convert"
cp "$source/samples/ring.pcx" "$d/map.pcx"
"$build/depthos" "$d/map.pcx" "$d/expected.pcx" >/dev/null
for program in "$d/cmake/convert" "$d/pkgconfig-convert"; do
  rm -f "$d/out.pcx"
  LD_LIBRARY_PATH="$libdir" "$program" "$d/map.pcx" "$d/out.pcx"
  cmp "$d/expected.pcx" "$d/out.pcx"
  head -c 50 "$d/map.pcx" > "$d/short.pcx"
  if LD_LIBRARY_PATH="$libdir" "$program" "$d/short.pcx" "$d/out.pcx" 2>"$d/why"; then exit 1; fi
  grep -q "The original file must be in the 256 color PCX format!" "$d/why"
done
if command -v python3 >/dev/null; then
  rm -f "$d/out.pcx"
  python3 "$source/tests/outside/convert.py" "$libdir/libdepthos.so" "$d/map.pcx" "$d/out.pcx"
  cmp "$d/expected.pcx" "$d/out.pcx"
  if python3 "$source/tests/outside/convert.py" "$libdir/libdepthos.so" "$d/short.pcx" "$d/out.pcx" 2>"$d/why"; then exit 1; fi
  grep -q "The original file must be in the 256 color PCX format!" "$d/why"
fi
echo "the outside programs convert as depthos does"
