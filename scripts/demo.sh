#!/usr/bin/env bash
# Builds the quorvel tool when needed and crops the bundled example, a
# synthetic radiograph that the tool itself made with
#   quorvel phantom --size 800x640 --bit-depth 8 --noise 0.01 \
#     --field 140,660,90,560 --tilt 1.5,-1,0.5,0 --seed 7 examples/phantom_wrist.png
# It prints the rectangle found and writes a preview with it drawn.
# QUORVEL_DEMO_BUILD names the build folder (default build/demo).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build="${QUORVEL_DEMO_BUILD:-build/demo}"
jobs=$(nproc 2>/dev/null || echo 2)
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "== configuring $build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
    -DQUORVEL_BUILD_PYTHON=OFF -DQUORVEL_INSTALL=OFF >/dev/null
fi
echo "== building the quorvel tool"
cmake --build "$build" -j "$jobs" --target quorvel_cli >/dev/null

tool="$build/tools/quorvel"
[ -x "$tool" ] || tool=$(find "$build" -type f -name quorvel -perm -u+x | head -n 1)
[ -n "$tool" ] || { echo "demo: the quorvel tool was not built" >&2; exit 1; }

echo "== quorvel crop examples/phantom_wrist.png"
"$tool" crop --overlay "$build/previews" --force examples/phantom_wrist.png
echo "== preview with the rectangle: $build/previews/phantom_wrist.overlay.png"
