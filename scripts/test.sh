#!/usr/bin/env bash
# Builds Quorvel and runs every test: the release build, the tool under Valgrind
# and ThreadSanitizer (scripts/check-tools.sh), the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, each fuzz target for a minute
# under the same sanitizers (scripts/fuzz.sh; QUORVEL_FUZZ_SECONDS changes the
# minute), and the Windows DLL under Wine.
# Installs what is missing first (as root, with apt-get).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh

# The Python package is built and tested for Debian's interpreter, whose
# python3-* packages the tests use, whatever python3 comes first on PATH.
python=()
[ -x /usr/bin/python3 ] && python=(-DPython3_EXECUTABLE=/usr/bin/python3)

echo "== release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCHMARKS=ON "${python[@]}" >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== tool checks (memcheck, thread sanitizer)"
bash scripts/check-tools.sh

echo "== sanitizer build (address, undefined)"
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo "${python[@]}" \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -LE no-sanitize

echo "== fuzzing (libFuzzer, address, undefined)"
bash scripts/fuzz.sh

if [ -x scripts/test-windows.sh ]; then
  echo "== windows build under wine"
  bash scripts/test-windows.sh
fi
echo "== all tests passed"
