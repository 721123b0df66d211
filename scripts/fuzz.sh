#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each of them for a short
# while: AutoCropDect and the tool's DICOM, PNG, TIFF, PGM and raw readers,
# starting from the seed corpora quorvel_fuzz_seeds writes and from the crash
# and hostile-file inputs kept in fuzz/fixtures/ and tests/fixtures/. Any fault
# fails the run and names the input.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# SECONDS per target (default 60, or QUORVEL_FUZZ_SECONDS); TARGET is one of
# auto_crop dicom png tiff pgm raw (default: all of these) or tool, the
# whole-tool mutation campaign (scripts/tool_mutants.py: mutants of the DICOM
# seeds, the DICOM fixtures and the real radiographs in QUORVEL_RADIOGRAPHS_DIR,
# default ../shared/data/radiographs, through `quorvel crop` with every DICOM
# output, each output called written read back by dcmdump and by the tool).
# QUORVEL_FUZZ_PARALLEL targets run at once (default: the number of cores, at
# most 4), each on one core; QUORVEL_FUZZ_JOBS cores build (default: the same).
# The corpora grow in build/fuzz/corpus/ from run to run; faults are written
# to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-${QUORVEL_FUZZ_SECONDS:-60}}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(auto_crop dicom png tiff pgm raw)
cores=$(nproc 2>/dev/null || echo 2)
parallel=${QUORVEL_FUZZ_PARALLEL:-$((cores < 4 ? cores : 4))}
build_jobs=${QUORVEL_FUZZ_JOBS:-$parallel}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing; scripts/deps.sh installs it (Debian: clang libclang-rt-14-dev)" >&2
  exit 1
fi

build=$root/build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_FUZZERS=ON \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_PYTHON=OFF -DQUORVEL_INSTALL=OFF >/dev/null
fuzzers=() tool=()
for t in "${targets[@]}"; do
  if [ "$t" = tool ]; then tool=(quorvel_cli quorvel_worker); else fuzzers+=("quorvel_fuzz_$t"); fi
done
cmake --build "$build" -j "$build_jobs" --target quorvel_fuzz_seeds quorvel_fuzz_replay "${fuzzers[@]}" "${tool[@]}"

rm -rf "$build/seeds"
"$build/fuzz/quorvel_fuzz_seeds" "$build/seeds" 2> >(grep -v '^Unsupported JPEG' >&2)
mkdir -p "$build/seeds/auto_crop"
"$build/fuzz/quorvel_fuzz_replay" --write-seeds "$build/seeds/auto_crop"

# The same limits as the crop command's defaults hold inside the readers, so a
# file that claims a huge image is refused before it is allocated; these only
# catch what gets past them.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$root/fuzz/lsan-suppressions.txt
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_tool() {
  mkdir -p "$build/artifacts/tool"
  local radiographs=${QUORVEL_RADIOGRAPHS_DIR:-$root/../shared/data/radiographs}
  local inputs=("$build/seeds/dicom" "$root/tests/fixtures/dicom")
  [ -d "$radiographs" ] && inputs+=("$radiographs")
  /usr/bin/python3 "$root/scripts/tool_mutants.py" --tool "$build/tools/quorvel" --seconds "$seconds" --jobs 1 \
    --findings "$build/artifacts/tool" "${inputs[@]}" >"$build/fuzz-tool.log" 2>&1
}

run() {
  local t=$1
  if [ "$t" = tool ]; then
    run_tool
    return
  fi
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  local inputs=("$build/corpus/$t" "$build/seeds/$t")
  if [ "$t" != auto_crop ]; then
    local d
    for d in "$root/fuzz/fixtures" "$root"/tests/fixtures/*/; do [ -d "$d" ] && inputs+=("$d"); done
  fi
  # GDCM leaks on some of its error paths (fuzz/lsan-suppressions.txt); in one
  # process those leaks add up to the RSS limit within half an hour of the
  # DICOM target, so it fuzzes in a child process that is replaced from time to
  # time, as the tool decodes each file in a worker of its own.
  local fork=()
  [ "$t" != dicom ] || fork=(-fork=1)
  "$build/fuzz/quorvel_fuzz_$t" "${fork[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" "${inputs[@]}" >"$build/fuzz-$t.log" 2>&1
}

status=0
pids=() names=()
wait_one() {
  local pid=${pids[0]} t=${names[0]}
  pids=("${pids[@]:1}") names=("${names[@]:1}")
  if wait "$pid"; then
    echo "fuzz: $t: $(grep -a -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$build/fuzz-$t.log" ||
      grep -a -m1 -o '^{"mutants".*' "$build/fuzz-$t.log" ||
      grep -a -o '^#[0-9]*: cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$build/fuzz-$t.log" | tail -1 || echo done)"
  else
    status=1
    echo "fuzz: $t FAILED; the log is $build/fuzz-$t.log:" >&2
    grep -a -E 'ERROR|SUMMARY|^fuzz:|Assertion|Test unit written|^tool_mutants' "$build/fuzz-$t.log" | head -20 >&2
  fi
}
for t in "${targets[@]}"; do
  [ ${#pids[@]} -lt "$parallel" ] || wait_one
  run "$t" &
  pids+=($!) names+=("$t")
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done
exit $status
