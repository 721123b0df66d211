#!/usr/bin/env bash
# Builds the benchmarks in a release build and prints the frozen reference and
# the library side by side for whole calls on phantom radiographs at 16 bits:
# time per call (the fastest of several repetitions; every call runs on one
# thread) and the peak working memory of one call, as the benchmarks' storage
# sources record it. Also names the machine.
#   scripts/bench.sh            the table
#   REPS=9 scripts/bench.sh     more repetitions
#   scripts/bench.sh --stages   the table, then every stage benchmark
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
reps=${REPS:-5}

bash scripts/deps.sh
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCHMARKS=ON -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_BUILD_TOOLS=OFF -DQUORVEL_BUILD_PYTHON=OFF -DQUORVEL_INSTALL=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quorvel_bench >/dev/null

json=$build/pipeline.json
"$build/bench/quorvel_bench" --benchmark_filter='^BM_(Reference|Library)/' \
  --benchmark_repetitions="$reps" --benchmark_min_time=0.2 --benchmark_format=json >"$json"

model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
echo "machine: ${model:-unknown} ($(uname -m), $(nproc) CPUs), one thread per call, $reps repetitions, fastest shown"
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
best = {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    name, _, size = r["name"].partition("/")
    key = (name, size)
    t = r["real_time"]  # milliseconds
    prev = best.get(key)
    if prev is None or t < prev[0]:
        best[key] = (t, r.get("peak_bytes", 0.0))
sizes = sorted({s for (_, s) in best}, key=lambda s: [int(p.split(":")[1]) for p in s.split("/")])
print("| image (16-bit) | reference ms | library ms | speed-up | reference peak MB | library peak MB | memory |")
print("|---|---:|---:|---:|---:|---:|---:|")
for s in sizes:
    ref, lib = best.get(("BM_Reference", s)), best.get(("BM_Library", s))
    if not ref or not lib:
        continue
    w, h = (p.split(":")[1] for p in s.split("/"))
    print(f"| {w} x {h} | {ref[0]:.1f} | {lib[0]:.2f} | {ref[0] / lib[0]:.1f}x | "
          f"{ref[1] / 1e6:.1f} | {lib[1] / 1e6:.2f} | 1/{ref[1] / lib[1]:.1f} |")
PY

if [ "${1:-}" = "--stages" ]; then
  "$build/bench/quorvel_bench" --benchmark_filter='-^BM_(Reference|Library)/' --benchmark_min_time=0.2
fi
