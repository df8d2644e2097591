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
# The installed picture tool runs Debian's Python, whatever python3 comes
# first on the path (a virtual environment's, without Pillow).
test "$(head -n 1 "$d/bin/depthos-depthmap")" = "#!/usr/bin/python3"
if /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
  mkdir "$d/otherpython"
  printf '#!/bin/sh\nexit 3\n' > "$d/otherpython/python3"
  chmod +x "$d/otherpython/python3"
  /usr/bin/python3 -c "from PIL import Image; Image.new('L', (40, 3), 7).save('$d/picture.png')"
  PATH="$d/otherpython:$PATH" "$d/bin/depthos-depthmap" "$d/picture.png" "$d/depth.pcx"
  $run "$d/bin/depthos" "$d/depth.pcx" "$d/stereogram.pcx" >/dev/null
fi
