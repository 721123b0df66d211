#!/usr/bin/env bash
# scripts/accuracy.sh on a small subset: two sweeps of one image per level, and
# the labelled radiographs where they are. Its tables must agree with the json
# reports it wrote, and --readme must replace the marked block and only it.
#   accuracy_subset.sh SCRIPT TOOL RADIOGRAPHS
set -euo pipefail
script="$1" tool="$2" radiographs="$3"
out=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-accuracy-test-XXXXXX")
trap 'rm -rf "$out"' EXIT
fail() { echo "accuracy_subset: $*" >&2; exit 1; }

printf 'before\n<!-- accuracy:begin -->\nold tables\n<!-- accuracy:end -->\nafter\n' > "$out/README.md"
bash "$script" --tool "$tool" --out "$out/acc" --sweeps edge,open --seeds 1 -j 2 \
  --radiographs "$radiographs" --readme "$out/README.md"

for f in sweep-edge sweep-open; do
  for ext in txt json svg; do [ -s "$out/acc/$f.$ext" ] || fail "$f.$ext is missing or empty"; done
done
/usr/bin/python3 - "$out" "$radiographs" <<'PY'
import glob, json, os, sys
out, radiographs = sys.argv[1], sys.argv[2]
summary = open(os.path.join(out, "acc", "summary.md")).read()
rows = [r for r in summary.splitlines() if r.startswith("| edge |") or r.startswith("| open |")]
expected = []
for sweep in ("edge", "open"):
    doc = json.load(open(os.path.join(out, "acc", f"sweep-{sweep}.json")))
    for g in doc["summary"]["groups"]:
        expected.append(f"| {sweep} | {g['group']} | {g['right']} of {g['files']} |")
    assert doc["summary"]["files"]["scored"] == sum(g["files"] for g in doc["summary"]["groups"]), sweep
    assert doc["summary"]["files"]["no-truth"] == 0 and doc["summary"]["files"]["not-in-batch"] == 0, sweep
assert len(rows) == len(expected) == 10 + 7, (rows, expected)
for row, start in zip(rows, expected):
    assert row.startswith(start), (row, start)
labelled = [p for p in glob.glob(os.path.join(radiographs, "*.json")) if "field" in json.load(open(p))]
real = [r for r in summary.splitlines() if r.startswith("| `--open-sides")]
if labelled:
    assert len(real) == 2, real
    doc = json.load(open(os.path.join(out, "acc", "real-keep.json")))
    assert doc["summary"]["files"]["scored"] == len(labelled), doc["summary"]["files"]
else:
    assert not real, real
readme = open(os.path.join(out, "README.md")).read()
assert readme == "before\n<!-- accuracy:begin -->\n" + summary + "<!-- accuracy:end -->\nafter\n", readme
PY
echo "accuracy_subset: ok"
