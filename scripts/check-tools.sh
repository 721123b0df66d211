#!/usr/bin/env bash
# Runs the command-line tool under the two checkers that see what the test
# suite cannot: Valgrind's memcheck over a read of each format (PNG, TIFF, PGM,
# raw, and DICOM in every compressed transfer syntax GDCM writes), which looks
# inside the system's decoders in the tool's worker processes; and
# ThreadSanitizer over a parallel batch of good and broken files with outputs.
# Run by scripts/test.sh after the release build; needs the release tool
# (build/release, or $QUORVEL_RELEASE_BUILD) and builds the tool alone with
# ThreadSanitizer in build/tsan. Costs about two minutes on 2 cores, most of
# it the ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
release=${QUORVEL_RELEASE_BUILD:-build/release}
tool=$release/tools/quorvel
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Small samples keep Valgrind's slowdown to seconds per process.
mkdir -p "$work/in"
for ext in png tif pgm dcm; do
  "$tool" phantom --size 300x240 "$work/in/sample-$ext.$ext" >/dev/null
done
"$tool" phantom --size 300x240 "$work/in/sample.raw" >/dev/null
for syntax in rle jpeg jpegls j2k deflated; do
  gdcmconv "--$syntax" "$work/in/sample-dcm.dcm" "$work/in/sample-$syntax.dcm"
done

echo "== memcheck: one read of each format, crops and shutters written"
mkdir -p "$work/valgrind"
# The address-space limit of the workers would starve Valgrind: lift it.
status=0
valgrind -q --trace-children=yes --error-exitcode=97 --log-file="$work/valgrind/%p.log" \
  "$tool" crop --max-memory 65536 -j 2 --crop-out "$work/out" --shutter-out "$work/out" \
  "$work"/in/sample-*.* >/dev/null 2>"$work/valgrind.err" || status=$?
valgrind -q --trace-children=yes --error-exitcode=97 --log-file="$work/valgrind/raw-%p.log" \
  "$tool" crop --max-memory 65536 --raw 300x240 --bit-depth 12 "$work/in/sample.raw" >/dev/null \
  2>>"$work/valgrind.err" || status=$?
if [ "$status" -ne 0 ] || grep -q . "$work"/valgrind/*.log; then
  cat "$work/valgrind.err" "$work"/valgrind/*.log >&2
  echo "check-tools: memcheck found errors (status $status)" >&2
  exit 1
fi

echo "== thread sanitizer: a parallel batch"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_PYTHON=OFF -DQUORVEL_INSTALL=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target quorvel_cli >/dev/null
mkdir -p "$work/batch" "$work/broken"
for i in $(seq 1 6); do
  for ext in png tif pgm dcm; do cp "$work/in/sample-$ext.$ext" "$work/batch/f$i-$ext.$ext"; done
done
printf 'P5\n46000 46000\n65535\n' >"$work/broken/huge.pgm"
head -c 500 "$work/in/sample-png.png" >"$work/broken/truncated.png"
: >"$work/broken/empty.tif"
status=0
# setarch -R: ThreadSanitizer needs the fixed layout some kernels randomise away.
TSAN_OPTIONS="halt_on_error=1 exitcode=66" setarch "$(uname -m)" -R \
  build/tsan/tools/quorvel crop -r -j 8 --crop-out "$work/tsan-out" --overlay "$work/tsan-out" \
  --shutter-out "$work/tsan-out" "$work/batch" "$work"/broken/* >/dev/null 2>"$work/tsan.err" || status=$?
# Exit status 1: the three broken files failed, as they must.
if [ "$status" -ne 1 ] || grep -q "ThreadSanitizer" "$work/tsan.err"; then
  cat "$work/tsan.err" >&2
  echo "check-tools: ThreadSanitizer run failed (status $status)" >&2
  exit 1
fi
grep -q "27 files: 24 done, 3 failed" "$work/tsan.err" || { cat "$work/tsan.err" >&2; exit 1; }
echo "== tool checks passed"
