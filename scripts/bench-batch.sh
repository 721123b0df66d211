#!/usr/bin/env bash
# Batches through the contained worker: for each kind of file, a file's
# milliseconds at -j 1 split into the worker's own cost (start: request,
# fork, answer), decoding, the library call and the outputs, beside the
# library alone on the same image; files per second at each -j N of JOBS
# (and at -j 1 on one processor); then `quorvel crop` itself over the same
# folders (the tool's whole run, its start and report included).
#   scripts/bench-batch.sh                       -j 1 2 4 8 and every processor
#   taskset -c 0-8 scripts/bench-batch.sh        on processors 0 to 8 alone
#   JOBS="1 2 4 8 15" COPIES=400 scripts/bench-batch.sh
# JOBS: the -j N to measure (default 1 2 4 8 and the processors this shell
# may run on, as nproc counts them); COPIES: copies of each made-up kind
# (default 20 per job of the largest N, at least 60); REAL_COPIES: copies
# of each real DICOM (default enough for 8 files per job of the largest N).
# The kinds: a 16-bit PNG of 1136 x 1180, an uncompressed DICOM of
# 1024 x 768, the same as JPEG lossless, a 211 x 169 DICOM, and (where
# present) the real DICOMs in ../shared/data/radiographs, given largest
# first so that no one large file is left to run alone at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cores=$(nproc 2>/dev/null || echo 2)
if [ -n "${JOBS:-}" ]; then
  jobs="1 $JOBS"
else
  jobs="1 2 4 8"
  jobs=$(for n in $jobs; do [ "$n" -le "$cores" ] && echo "$n"; done)
  jobs="$jobs $cores"
fi
jobs=$(echo $jobs | tr ' ' '\n' | sort -n | uniq | tr '\n' ' ')
jobs=${jobs% }
most=$(echo "$jobs" | tr ' ' '\n' | sort -n | tail -1)
copies=${COPIES:-$((most * 20 > 60 ? most * 20 : 60))}
build=build/bench-batch
# The first processor this shell may run on, for the -j 1 run on one processor.
first=$(/usr/bin/python3 -c 'import os; print(min(os.sched_getaffinity(0)))')

bash scripts/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCHMARKS=ON -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_BUILD_PYTHON=OFF -DQUORVEL_INSTALL=OFF >/dev/null
cmake --build "$build" -j "$([ "$cores" -gt 4 ] && echo 4 || echo "$cores")" \
  --target quorvel_cli quorvel_worker quorvel_bench_batch quorvel_process_cost >/dev/null
tool=$build/tools/quorvel
worker=$build/tools/quorvel-worker
bench=$build/bench/quorvel_bench_batch
process_cost=$build/bench/quorvel_process_cost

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
  real=$(ls "$radiographs"/*.orig.dcm | wc -l)
  real_copies=${REAL_COPIES:-$(((most * 8 + real - 1) / real))}
  mkdir -p "$work/real-dicom"
  # Named so that the listing gives the largest first: the tool takes a
  # folder's files in the order of their names.
  k=0
  for f in $(ls -S "$radiographs"/*.orig.dcm); do
    k=$((k + 1))
    for c in $(seq 1 "$real_copies"); do cp "$f" "$work/real-dicom/$(printf '%03d-%03d' "$k" "$c").dcm"; done
  done
  kinds+=(real-dicom)
  labels+=("the real DICOMs ($real files x $real_copies copies, largest first)")
fi

model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
echo "machine: ${model:-unknown} ($(uname -m), $(getconf _NPROCESSORS_ONLN) CPUs, this run on $cores:" \
  "$(/usr/bin/python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))'), load" \
  "$(cut -d' ' -f1 /proc/loadavg) at the start); -j $jobs; $copies copies of each made-up kind"
list=$(echo "$jobs" | tr ' ' ',')
results=$work/results
mkdir -p "$results"
for i in "${!kinds[@]}"; do
  dir=$work/${kinds[$i]}
  # `ls` gives the files in the order of their names (the real DICOMs largest first).
  files=()
  while IFS= read -r f; do files+=("$dir/$f"); done < <(ls "$dir")
  "$bench" --worker "$worker" --jobs "$list" --reps 3 "${files[@]}" >"$results/$i.json"
  taskset -c "$first" "$bench" --worker "$worker" --jobs 1 --reps 3 --no-parts "${files[@]}" >"$results/$i.one.json"
  # The tool's whole run at -j 1 and at the largest N, best of three.
  count=${#files[@]}
  TIMEFORMAT=%R
  best1=0
  bestn=0
  for r in 1 2 3; do
    t1=$( { time "$tool" crop -j 1 "$dir" >/dev/null 2>&1; } 2>&1)
    tn=$( { time "$tool" crop -j "$most" "$dir" >/dev/null 2>&1; } 2>&1)
    best1=$(/usr/bin/python3 -c "print(max($best1, $count / max($t1, 0.001)))")
    bestn=$(/usr/bin/python3 -c "print(max($bestn, $count / max($tn, 0.001)))")
  done
  echo "$best1 $bestn" >"$results/$i.tool"
  printf '%s\n' "${labels[$i]}" >"$results/$i.label"
done

/usr/bin/python3 - "$results" "${#kinds[@]}" "$most" <<'PY'
import json, os, sys
folder, kinds, most = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = []
for i in range(kinds):
    read = lambda name: open(os.path.join(folder, f"{i}{name}")).read()
    rows.append((read(".label").strip(), json.loads(read(".json")), json.loads(read(".one.json")),
                 [float(x) for x in read(".tool").split()]))
jobs = [r["jobs"] for r in rows[0][1]["rates"]]
print()
print("| files | ms per file | start | decode | library call | output | library alone ms |"
      " files/s -j 1 | files/s -j 1, one processor | tool files/s -j 1 | tool files/s -j %d |" % most)
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for label, r, one, tool in rows:
    print(f"| {label} | {r['ms_per_file']:.2f} | {r['start_ms']:.2f} | {r['decode_ms']:.2f} | {r['library_ms']:.2f} | "
          f"{r['output_ms']:.2f} | {r['library_alone_ms']:.2f} | {r['rates'][0]['files_per_s']:.0f} | "
          f"{one['rates'][0]['files_per_s']:.0f} | {tool[0]:.0f} | {tool[1]:.0f} |")
print()
print("| files | " + " | ".join(f"-j {n}" for n in jobs) + " | processor ms a file, -j 1 / -j %d / one processor |" % most)
print("|---|" + "---:|" * len(jobs) + "---:|")
for label, r, one, tool in rows:
    base = r["rates"][0]["files_per_s"]
    cells = [f"{x['files_per_s']:.0f} ({x['files_per_s'] / base:.2f}x)" for x in r["rates"]]
    cpu = f"{r['rates'][0]['cpu_ms_per_file']:.2f} / {r['rates'][-1]['cpu_ms_per_file']:.2f} / " \
          f"{one['rates'][0]['cpu_ms_per_file']:.2f}"
    print(f"| {label} | " + " | ".join(cells) + f" | {cpu} |")
PY
echo
echo "start: what a file costs beyond its decoding, the library call and its outputs (the request, the"
echo "fork of a child, the answer), median over the files at -j 1; library call: the detection stage"
echo "in the child (polarity, the call with its trace, the borders settled); library alone: the same call"
echo "in one process on the first file's decoded samples, fastest of several. files/s: fastest of 3"
echo "rounds over the files, the rounds of every -j N taking turns; (Nx): over -j 1 on the same"
echo "processors. processor ms a file: all the work of a round (host, worker, kernel) on the processors"
echo "the run may use, over its files; -j 1 on one processor: the worker, its children and the host all"
echo "on processor $first."

# What a child costs the machine by being a process: the zygote's fork and the
# child's exit, with nothing done in between.
linked=$(ldd "$worker" | awk '$2 == "=>" && $3 ~ /^\// {print $3}')
echo
echo "| a process that forks children that end at once | mappings | written memory, MB |" \
  "processor µs a child, one forker | $most forkers at once |"
echo "|---|---:|---:|---:|---:|"
row() {
  "$process_cost" --jobs "1,$most" "${@:2}" | /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)
print("| %s | %d | %.1f | %d | %d |" % (sys.argv[1], r["mappings"], r["anonymous_kb"] / 1024,
      r["rates"][0]["cpu_us_per_child"], r["rates"][1]["cpu_us_per_child"]))' "$1"
}
row "the C++ runtime alone"
row "with 6 MB of memory written (4 KB pages)" --heap-mb 6
# shellcheck disable=SC2086
row "with the worker's libraries" $linked
# shellcheck disable=SC2086
row "with those and GDCM, its heap in 4 KB pages" $linked "$build/tools/quorvel-dicom.so"
# shellcheck disable=SC2086
row "with those and GDCM, its heap on huge pages (the zygote once a DICOM file has come)" --huge-heap $linked \
  "$build/tools/quorvel-dicom.so"
echo
echo "processor µs a child: the fork, the child's exit and the wait, on the forker and in the child"
echo "(getrusage), over 2000 children each."
