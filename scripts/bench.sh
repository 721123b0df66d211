#!/usr/bin/env bash
# Builds the benchmarks in a release build and prints the frozen reference and
# the library side by side for whole calls on phantom radiographs at 16 bits:
# time per call on each vector path the processor runs (the fastest of several
# repetitions; every call runs on one thread) and the peak working memory of
# one call, as the benchmarks' storage sources record it. Also names the
# machine.
#   scripts/bench.sh            the table
#   REPS=9 scripts/bench.sh     more repetitions
#   scripts/bench.sh --stages   the table, then every stage benchmark
#   PATHS=2 scripts/bench.sh    the library on the named paths alone (0 baseline,
#                               1 AVX2, 2 AVX-512; several as PATHS='1|2')
#   CPU=3 scripts/bench.sh      every run pinned to that processor (taskset)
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
pin=()
[ -n "${CPU:-}" ] && pin=(taskset -c "$CPU")
"${pin[@]}" "$build/bench/quorvel_bench" --benchmark_filter="^BM_(Reference/|Library/.*/path:(${PATHS:-0|1|2})\$)" \
  --benchmark_repetitions="$reps" --benchmark_min_time=0.2 --benchmark_format=json >"$json"

model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
echo "machine: ${model:-unknown} ($(uname -m), $(nproc) CPUs), one thread per call, $reps repetitions, fastest shown"
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
names = {0: "baseline", 1: "AVX2", 2: "AVX-512"}
best = {}  # (name, size, path) -> (ms, peak bytes)
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    parts = r["name"].split("/")
    name, size = parts[0], "/".join(parts[1:3])
    path = int(parts[3].split(":")[1]) if len(parts) > 3 else None
    key = (name, size, path)
    t = r["real_time"]  # milliseconds
    prev = best.get(key)
    if prev is None or t < prev[0]:
        best[key] = (t, r.get("peak_bytes", 0.0))
sizes = sorted({s for (_, s, _) in best}, key=lambda s: [int(p.split(":")[1]) for p in s.split("/")])
paths = sorted({p for (n, _, p) in best if n == "BM_Library"})
head = "| image (16-bit) | reference ms | " + " | ".join(f"library {names[p]} ms | speed-up" for p in paths)
print(head + " | reference peak MB | library peak MB | memory |")
print("|---|---:|" + "---:|---:|" * len(paths) + "---:|---:|---:|")
for s in sizes:
    ref = best.get(("BM_Reference", s, None))
    libs = [best.get(("BM_Library", s, p)) for p in paths]
    if not ref or not all(libs):
        continue
    w, h = (p.split(":")[1] for p in s.split("/"))
    cells = " | ".join(f"{lib[0]:.2f} | {ref[0] / lib[0]:.1f}x" for lib in libs)
    peak = libs[-1][1]
    print(f"| {w} x {h} | {ref[0]:.1f} | {cells} | {ref[1] / 1e6:.1f} | {peak / 1e6:.2f} | 1/{ref[1] / peak:.1f} |")
PY

if [ "${1:-}" = "--stages" ]; then
  "${pin[@]}" "$build/bench/quorvel_bench" --benchmark_filter='-^BM_(Reference|Library)/' --benchmark_min_time=0.2
fi
