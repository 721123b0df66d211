#!/bin/sh
# Fails when a program around the core (the tool, the Python package, the
# archive plugin, the fuzz targets, the examples) includes a core header other
# than the one door, boundary/internal_api.h. Stage tests and stage benchmarks
# (tests/, bench/) may include the stages' own headers and are not checked.
set -eu
root=${1:?source tree}
cd "$root"
bad=$(for dir in tools python fuzz orthanc examples; do
  [ -d "$dir" ] || continue
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*/)?(src/)?(common|boundary|conditioning|detection|decision)/[^"]*"' "$dir" \
    --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.in' || true
done | grep -v '"boundary/internal_api\.h"' || true)
if [ -n "$bad" ]; then
  echo "check_core_door: include boundary/internal_api.h instead of these core headers:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "check_core_door: every program reaches the core through boundary/internal_api.h"
