#!/usr/bin/env bash
# Measures how often the rectangle is right: `quorvel eval` on the labelled real
# radiographs (with --open-sides inset and keep) and on every phantom sweep,
# written to OUT (default docs/accuracy/) as each run's text and json report, an
# SVG chart per run and summary.md, the tables of the README's section "How
# accurate is it". With --readme that section's tables are replaced by the new
# ones (between the markers <!-- accuracy:begin --> and <!-- accuracy:end -->;
# --readme FILE: in FILE instead of README.md).
#
#   scripts/accuracy.sh [--tool PATH] [--out DIR] [--radiographs DIR]
#                       [--sweeps all|NAME,NAME] [--seeds N] [-j N] [--readme [FILE]]
#
# Without --tool it builds the tool in build/accuracy. The real set is skipped
# where its folder is absent (QUORVEL_RADIOGRAPHS_DIR, default
# ../shared/data/radiographs). Needs /usr/bin/python3 for the tables.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tool=""
out="docs/accuracy"
radiographs="${QUORVEL_RADIOGRAPHS_DIR:-$root/../shared/data/radiographs}"
sweeps="all"
seeds=4
jobs=$(nproc 2>/dev/null || echo 2)
readme=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --radiographs) radiographs="$2"; shift 2 ;;
    --sweeps) sweeps="$2"; shift 2 ;;
    --seeds) seeds="$2"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    --readme)
      readme=README.md
      if [ $# -gt 1 ] && [ "${2#-}" = "$2" ]; then readme="$2"; shift; fi
      shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "accuracy: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -d "$radiographs" ] && radiographs=$(realpath "$radiographs")
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) || { echo "accuracy: python3 is missing" >&2; exit 1; }

if [ -z "$tool" ]; then
  build=build/accuracy
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
      -DQUORVEL_BUILD_PYTHON=OFF -DQUORVEL_INSTALL=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target quorvel_cli >/dev/null
  tool="$build/tools/quorvel"
fi
[ -x "$tool" ] || { echo "accuracy: no tool at $tool" >&2; exit 1; }
tool=$(realpath "$tool")

mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-accuracy-XXXXXX")
trap 'rm -rf "$work"' EXIT

# One eval run in the folder FROM, so that the reports name the files
# relative to it: NAME.txt, NAME.json and NAME.svg in OUT. eval's exit status 1
# (a file failed, a truth unusable) is in the report; anything else stops.
evaluate() {
  local name="$1" title="$2" from="$3"; shift 3
  local status=0
  (cd "$from" && "$tool" eval -j "$jobs" "$@" --format json) > "$out/$name.json" 2> "$work/$name.err" || status=$?
  [ "$status" -le 1 ] || { cat "$work/$name.err" >&2; exit 1; }
  (cd "$from" && "$tool" eval -j "$jobs" "$@" --chart "$out/$name.svg" --title "$title" --force) \
    > "$out/$name.txt" 2>/dev/null || true
  echo "accuracy: $name: $(tail -n 1 "$work/$name.err")"
}

runs=()
if [ -d "$radiographs" ]; then
  for open in inset keep; do
    evaluate "real-$open" "Labelled radiographs, --open-sides $open" "$(dirname "$radiographs")" \
      --truth "$(basename "$radiographs")" --open-sides "$open"
    runs+=("real-$open")
  done
else
  echo "accuracy: no labelled radiographs in $radiographs; the real set is left out"
fi

"$tool" phantom --sweep "$sweeps" --seeds "$seeds" -j "$jobs" "$work/sweeps" > /dev/null
for dir in "$work"/sweeps/*/; do
  sweep=$(basename "$dir")
  evaluate "sweep-$sweep" "Phantom sweep: $sweep" "$work/sweeps" --truth "$sweep/truth.json" "$sweep"
  runs+=("sweep-$sweep")
done

"$python" - "$out" "$seeds" "${runs[@]}" > "$out/summary.md" <<'EOF'
import json, os, sys

out, seeds, runs = sys.argv[1], sys.argv[2], sys.argv[3:]
def load(name):
    with open(os.path.join(out, name + ".json")) as f:
        return json.load(f)
def pct(part, whole):
    return "-" if whole == 0 else f"{100.0 * part / whole:.0f}%"

lines = []
real = [r for r in runs if r.startswith("real-")]
if real:
    lines += ["| labelled real set | right rectangles | borders within 2 / 5 / 10 / 20 px | median border error | "
              "found-right | found-wrong | default-blade | default-open | median IoU |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name in real:
        d = load(name)
        s = d["summary"]
        files = s["files"]["scored"]
        b = s["borders"]["all"]
        within = " / ".join(pct(b["within_px"][t], b["count"]) for t in ("2", "5", "10", "20"))
        v = b["verdicts"]
        lines.append(f"| `--open-sides {d['open_sides']}` | {s['right']} of {files} | {within} | "
                     f"{b['median_error_px']:g} px | {v['found-right']} | {v['found-wrong']} | "
                     f"{v['default-blade']} | {v['default-open']} | {s['iou_median']:.3f} |")
    lines.append("")
sweeps = [r for r in runs if r.startswith("sweep-")]
if sweeps:
    lines += [f"| sweep | level | right rectangles | found-wrong borders | default-blade borders | median IoU |",
              "|---|---|---:|---:|---:|---:|"]
    for name in sweeps:
        d = load(name)
        for g in d["summary"]["groups"]:
            iou = "-" if g["iou_median"] is None else f"{g['iou_median']:.3f}"
            lines.append(f"| {name[6:]} | {g['group']} | {g['right']} of {g['files']} | "
                         f"{g['verdicts']['found-wrong']} | {g['verdicts']['default-blade']} | {iou} |")
    lines.append("")
print("\n".join(lines), end="")
EOF

if [ -n "$readme" ]; then
  "$python" - "$readme" "$out/summary.md" <<'EOF'
import sys
readme, summary = sys.argv[1], sys.argv[2]
text = open(readme).read()
begin, end = "<!-- accuracy:begin -->\n", "<!-- accuracy:end -->"
if begin not in text or end not in text:
    sys.exit(f"accuracy: {readme} has no accuracy markers")
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
open(readme, "w").write(head + begin + open(summary).read() + end + tail)
EOF
  echo "accuracy: the tables in $readme replaced"
fi
echo "accuracy: written to $out"
