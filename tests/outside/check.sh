#!/bin/sh
# Installs the build into a scratch prefix, builds the outside programs
# against it: the C one through the CMake package, through pkg-config and
# statically through pkg-config --static, and the C++ one through
# pkg-config; has each, and a Python program through ctypes, convert a
# depth map as the command line does (a refusal must say why); and checks
# that a C++ program built with another ABI of the standard library (the old
# std::string of -D_GLIBCXX_USE_CXX11_ABI=0) is refused when it is linked,
# rather than crashing when it runs.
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
programs="$d/cmake/convert $d/pkgconfig-convert"
# Statically, where the system can link a static program at all.
if echo 'int main(void) { return 0; }' | cc -x c - -static -o "$d/probe" 2>/dev/null; then
  # shellcheck disable=SC2046
  cc "$source/tests/outside/convert.c" -static $(pkg-config --static --cflags --libs depthos) -o "$d/static-convert"
  programs="$programs $d/static-convert"
fi
if command -v c++ >/dev/null; then
  # shellcheck disable=SC2046
  c++ "$source/tests/outside/convert.cpp" $(pkg-config --cflags --libs depthos) -o "$d/cxx-convert"
  programs="$programs $d/cxx-convert"
  # shellcheck disable=SC2046
  if c++ -D_GLIBCXX_USE_CXX11_ABI=0 "$source/tests/outside/convert.cpp" $(pkg-config --cflags --libs depthos) \
      -o "$d/old-abi-convert" 2>"$d/linked"; then
    echo "a program built with the old std::string links against the library"
    exit 1
  fi
  grep -q "depthos::gnu_cxx98::convert" "$d/linked"
fi
cp "$source/samples/ring.pcx" "$d/map.pcx"
"$build/depthos" "$d/map.pcx" "$d/expected.pcx" >/dev/null
for program in $programs; do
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
