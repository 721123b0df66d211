#!/usr/bin/env bash
# Store time of Debian's Orthanc with and without the plugin, 500 images from
# four senders over DICOM and by REST, and the plugin's throughput; fails when
# storing is more than 5 % slower with the plugin. Builds the release tree.
#   scripts/bench-orthanc.sh
#   QUORVEL_BENCH_COUNT=100 QUORVEL_BENCH_ROUNDS=1 scripts/bench-orthanc.sh   a quick look
#   QUORVEL_BENCH_THREADS=4 scripts/bench-orthanc.sh                          another thread count
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

bash scripts/deps.sh
build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j "$jobs" --target quorvel_orthanc quorvel_cli quorvel_worker >/dev/null

model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
echo "machine: ${model:-unknown} ($(uname -m), $(nproc) CPUs), Orthanc $(/usr/sbin/Orthanc --version | head -1 | awk '{print $NF}')"
QUORVEL_ORTHANC_PLUGIN=$build/orthanc/libQuorvelOrthanc.so \
QUORVEL_TOOL=$build/tools/quorvel \
QUORVEL_WORKER=$(find "$build/tools" -name quorvel-worker -type f | head -1) \
  /usr/bin/python3 bench/orthanc_store.py
