#!/usr/bin/python3
"""The whole-tool mutation campaign: mutants of DICOM files through `quorvel crop`
with every DICOM output, in batches, checking what a user relies on:

- the run never aborts: its exit status is 0 or 1, and its report has a row for
  every file;
- every output the report calls written reads back: DCMTK's dcmdump reads it
  without an error, and the tool reads it back (a crop or a shuttered copy as
  an image, exit status 0; a presentation state through `dcmdump` alone, as
  it holds no image);
- no file's worker crashes (a library's abort the guard let through) or times out.

A mutant that breaks one of these is kept in FINDINGS with a note of what
broke. The figures go to stdout as one line of JSON at the end.

  scripts/tool_mutants.py --tool build/release/tools/quorvel --seconds 600 \\
      --findings build/fuzz/tool-findings SEED_DIR_OR_FILE...
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

# Values that sit on the edges parsers get wrong: lengths and counts.
INTERESTING16 = [0, 1, 2, 3, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF]
INTERESTING32 = [0, 1, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF7, 0xFFFFFFFE, 0xFFFFFFFF]
# Byte strings that make the structures the guard must check.
TOKENS = [
    b"\xfe\xff\x00\xe0", b"\xfe\xff\x0d\xe0", b"\xfe\xff\xdd\xe0", b"\xff\xff\xff\xff",
    b"SQ\x00\x00", b"UN\x00\x00", b"OB\x00\x00", b"OW\x00\x00", b"US\x02\x00", b"UL\x04\x00",
    b"\x01\x00\xb6\x00", b"\x00\x50\x05\x00", b"\x02\x00\x10\x00", b"\xe0\x7f\x10\x00",
    b"\x28\x00\x10\x00", b"\x28\x00\x11\x00", b"\x28\x00\x00\x01", b"\xff\xd8", b"\xff\x4f\xff\x51",
]


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 3, 5, 8])):
        if not data:
            data += bytes(rng.randrange(256) for _ in range(16))
        kind = rng.randrange(9)
        at = rng.randrange(len(data))
        if kind == 0:
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1:
            data[at] = rng.randrange(256)
        elif kind == 2 and at + 2 <= len(data):
            data[at:at + 2] = rng.choice(INTERESTING16).to_bytes(2, "little")
        elif kind == 3 and at + 4 <= len(data):
            data[at:at + 4] = rng.choice(INTERESTING32).to_bytes(4, "little")
        elif kind == 4:
            del data[at:at + rng.choice([1, 2, 4, 8, 64, 1024])]
        elif kind == 5:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.choice([1, 2, 4, 8])))
        elif kind == 6:
            token = rng.choice(TOKENS)
            data[at:at + len(token)] = token
        elif kind == 7:
            n = rng.choice([2, 8, 64, 512])
            src = rng.randrange(len(data))
            data[at:at] = data[src:src + n]
        else:
            data = data[:at]  # cut short
    return bytes(data)


def run(command, timeout):
    try:
        p = subprocess.run(command, capture_output=True, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return None, "", "timed out"


def dcmdump_ok(path):
    code, _, err = run(["dcmdump", "-q", path], 120)
    return code == 0 and "E: " not in err, err.strip()[:300]


def collect_seeds(paths):
    seeds = []
    for path in paths:
        if os.path.isdir(path):
            for root, _, names in os.walk(path):
                seeds += [os.path.join(root, n) for n in sorted(names) if n.endswith(".dcm")]
        elif os.path.isfile(path):
            seeds.append(path)
    # Large files make slow mutants; those above 32 MB are left out.
    return [s for s in seeds if os.path.getsize(s) <= (32 << 20)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--mutants", type=int, default=0, help="stop after this many (0: only --seconds)")
    parser.add_argument("--batch", type=int, default=40)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--findings", required=True)
    parser.add_argument("inputs", nargs="+")
    args = parser.parse_args()
    if shutil.which("dcmdump") is None:
        print("tool_mutants: dcmdump (dcmtk) is needed", file=sys.stderr)
        return 2
    seeds = collect_seeds(args.inputs)
    if not seeds:
        print("tool_mutants: no DICOM seeds", file=sys.stderr)
        return 2
    os.makedirs(args.findings, exist_ok=True)
    rng = random.Random(args.seed)
    seed_bytes = {}
    figures = {"mutants": 0, "batches": 0, "refused": 0, "ok": 0, "outputs_checked": 0, "findings": 0,
               "seed": args.seed, "seeds": len(seeds)}
    end = time.time() + args.seconds
    work = tempfile.mkdtemp(prefix="quorvel-mutants-")
    try:
        while time.time() < end and (args.mutants == 0 or figures["mutants"] < args.mutants):
            batch = os.path.join(work, "in")
            shutil.rmtree(batch, ignore_errors=True)
            os.makedirs(batch)
            names = {}
            for i in range(args.batch):
                seed = rng.choice(seeds)
                if seed not in seed_bytes:
                    with open(seed, "rb") as f:
                        seed_bytes[seed] = f.read()
                name = os.path.join(batch, "m%03d.dcm" % i)
                with open(name, "wb") as f:
                    f.write(mutate(seed_bytes[seed], rng))
                names[name] = seed
            figures["mutants"] += len(names)
            figures["batches"] += 1
            for shape in (["--crop-out", "OUT", "--shutter-out", "OUT"], ["--shutter-out", "OUT", "--shutter-in-image"]):
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                command = [args.tool, "crop", "--format", "json", "-j", str(args.jobs), "--max-seconds", "20",
                           "--max-memory", "1024"] + [out if a == "OUT" else a for a in shape] + sorted(names)
                code, report, err = run(command, 60 * len(names))
                problems = []
                if code not in (0, 1):
                    problems.append(("the run ended with status %s" % code, None))
                rows = []
                for line in report.splitlines():
                    try:
                        rows.append(json.loads(line))
                    except ValueError:
                        problems.append(("a report line that is not JSON", None))
                if code in (0, 1) and len(rows) != len(names):
                    problems.append(("%d report rows for %d files" % (len(rows), len(names)), None))
                for row in rows:
                    path = row.get("file")
                    if row.get("status") != "ok":
                        figures["refused"] += 1
                        error = row.get("error") or ""
                        if "crashed" in error or "timed out" in error or "was blocked" in error:
                            problems.append((error, path))
                        continue
                    figures["ok"] += 1
                    for output in row.get("outputs", []):
                        figures["outputs_checked"] += 1
                        good, why = dcmdump_ok(output["path"])
                        if not good:
                            problems.append(("dcmdump rejects the %s output: %s" % (output["kind"], why), path))
                            continue
                        # A crop or a shuttered copy is an image; a presentation state is not.
                        if output["kind"] == "crop" or output["path"].endswith(".shutter.dcm"):
                            back, _, berr = run([args.tool, "crop", output["path"]], 120)
                            if back != 0:
                                problems.append(("the tool does not read its %s output back: %s" %
                                                 (output["kind"], berr.strip()[:300]), path))
                for what, path in problems:
                    figures["findings"] += 1
                    kept = os.path.join(args.findings, "finding-%d-%d.dcm" % (args.seed, figures["findings"]))
                    if path is not None and os.path.exists(path):
                        shutil.copyfile(path, kept)
                    with open(kept + ".txt", "w") as note:
                        note.write("%s\nseed file: %s\ncommand: %s\n" % (what, names.get(path, "(the batch)"),
                                                                         " ".join(command)))
                    print("tool_mutants: %s: %s" % (kept, what), file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(figures))
    return 1 if figures["findings"] else 0


if __name__ == "__main__":
    sys.exit(main())
