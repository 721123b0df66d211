#!/usr/bin/env bash
# Batches through the contained worker: for each kind of file, files per second
# at -j 1 and -j N and a file's milliseconds split into the worker's own cost
# (start: request, fork, answer), decoding, the library call and the outputs,
# beside the library alone on the same image; then `quorvel crop` itself over
# the same folders (the tool's whole run, its start and report included).
#   scripts/bench-batch.sh              60 copies of each kind, -j 4
#   COPIES=200 JOBS=2 scripts/bench-batch.sh
# The kinds: a 16-bit PNG of 1136 x 1180, an uncompressed DICOM of 1024 x 768,
# the same as JPEG lossless, a 211 x 169 DICOM, and (where present) the real
# DICOMs and PNGs in ../shared/data/radiographs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
copies=${COPIES:-60}
jobs=${JOBS:-4}
cores=$(nproc 2>/dev/null || echo 2)
build=build/bench-batch

bash scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCHMARKS=ON -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_BUILD_PYTHON=OFF -DQUORVEL_INSTALL=OFF >/dev/null
cmake --build "$build" -j "$([ "$cores" -gt 4 ] && echo 4 || echo "$cores")" \
  --target quorvel_cli quorvel_worker quorvel_bench_batch >/dev/null
tool=$build/tools/quorvel
worker=$build/tools/quorvel-worker
bench=$build/bench/quorvel_bench_batch

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" phantom --size 1136x1180 --bit-depth 16 "$work/png.png" >/dev/null
"$tool" phantom --size 1024x768 --bit-depth 12 "$work/dicom.dcm" >/dev/null
gdcmconv --jpeg "$work/dicom.dcm" "$work/jpegll.dcm"
"$tool" phantom --size 211x169 --field 40,170,30,140 "$work/tiny.dcm" >/dev/null
kinds=(png dicom jpegll tiny)
labels=("PNG 1136 x 1180, 16-bit" "DICOM 1024 x 768, uncompressed" "DICOM 1024 x 768, JPEG lossless"
  "DICOM 211 x 169, uncompressed")
exts=(png dcm dcm dcm)
for i in "${!kinds[@]}"; do
  mkdir -p "$work/${kinds[$i]}"
  for n in $(seq 1 "$copies"); do cp "$work/${kinds[$i]}.${exts[$i]}" "$work/${kinds[$i]}/$n.${exts[$i]}"; done
done
radiographs=$root/../shared/data/radiographs
if ls "$radiographs"/*.orig.dcm >/dev/null 2>&1; then
  mkdir -p "$work/real-dicom"
  for f in "$radiographs"/*.orig.dcm; do cp "$f" "$work/real-dicom/"; done
  kinds+=(real-dicom)
  labels+=("the real DICOMs ($(ls "$work/real-dicom" | wc -l) files, each once)")
fi

model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
echo "machine: ${model:-unknown} ($(uname -m), $cores CPUs, load $(cut -d' ' -f1 /proc/loadavg)); -j N is -j $jobs"
echo
echo "| files | ms per file | start | decode | library call | output | files/s -j 1 | files/s -j $jobs | scaling | library alone ms | tool files/s -j 1 | tool files/s -j $jobs |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for i in "${!kinds[@]}"; do
  dir=$work/${kinds[$i]}
  json=$("$bench" --worker "$worker" --jobs "$jobs" --reps 3 "$dir"/*)
  # The tool's whole run, best of three.
  best1=0
  bestn=0
  count=$(ls "$dir" | wc -l)
  TIMEFORMAT=%R
  for r in 1 2 3; do
    t1=$( { time "$tool" crop -j 1 "$dir" >/dev/null 2>&1; } 2>&1)
    tn=$( { time "$tool" crop -j "$jobs" "$dir" >/dev/null 2>&1; } 2>&1)
    best1=$(/usr/bin/python3 -c "print(max($best1, $count / max($t1, 0.001)))")
    bestn=$(/usr/bin/python3 -c "print(max($bestn, $count / max($tn, 0.001)))")
  done
  /usr/bin/python3 - "$json" "${labels[$i]}" "$best1" "$bestn" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
label, t1, tn = sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
scaling = r["files_per_s_jn"] / r["files_per_s_j1"]
print(f"| {label} | {r['ms_per_file']:.2f} | {r['start_ms']:.2f} | {r['decode_ms']:.2f} | {r['library_ms']:.2f} | "
      f"{r['output_ms']:.2f} | {r['files_per_s_j1']:.0f} | {r['files_per_s_jn']:.0f} | {scaling:.2f}x | "
      f"{r['library_alone_ms']:.2f} | {t1:.0f} | {tn:.0f} |")
PY
done
echo
echo "start: what a file costs beyond its decoding, the library call and its outputs (the request, the"
echo "fork of a child, the answer), median of 3 x $copies files at -j 1; library call: the detection stage"
echo "in the child (polarity, the call with its trace, the borders settled); library alone: the same call"
echo "in one process on the first file's decoded samples, fastest of several."
