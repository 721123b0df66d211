"""Hostile files through every door of the package that decodes: each is
refused with the tool's reason, and one interpreter survives them all.

The doors run in a child interpreter, so that a crash, an abort or a hang
shows as this test's failure rather than the end of the suite."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import quorvel
from conftest import REPO

FIXTURES = REPO / "tests" / "fixtures" / "dicom"

pydicom = pytest.importorskip("pydicom")
pytest.importorskip("pandas")

# Every door, one file at a time: a JSON line per door and file with what it
# said (ok, or the exception's type and message). A door that ends, corrupts
# or hangs the interpreter leaves lines missing and the child's status bad.
CHILD = r"""
import io, json, sys, warnings
import pydicom, quorvel

files = sys.argv[1:]
warnings.simplefilter("ignore")


def said(door, path, call):
    try:
        call()
        outcome = {"ok": True}
    except Exception as error:
        outcome = {"ok": False, "type": type(error).__name__, "message": str(error)}
    print(json.dumps({"door": door, "file": path, **outcome}), flush=True)


def dataset(path):
    # pydicom's own parser is Python: it raises, it does not crash. A file it
    # cannot parse never reaches these doors.
    try:
        return pydicom.dcmread(path, force=True)
    except Exception as error:
        raise Unparsed(str(error))


class Unparsed(Exception):
    pass


def whole(ds):
    # The whole image, which fits whatever its size: the writers must refuse
    # the file, not the rectangle.
    return quorvel.Crop(left=0, right=int(ds.Columns), top=0, bottom=int(ds.Rows))


def write(function, path):
    ds = dataset(path)
    try:
        crop = whole(ds)
    except Exception as error:
        raise Unparsed(f"no size: {error}")
    function(ds, crop)


for path in files:
    said("detect_dicom(path)", path, lambda: quorvel.detect_dicom(path, max_seconds=20))
    said("read_dicom(path)", path, lambda: quorvel.read_dicom(path, max_seconds=20))
    said("read_image(path)", path, lambda: quorvel.read_image(path, max_seconds=20))
    said("detect_file(path)", path, lambda: print(json.dumps({"row": quorvel.detect_file(path, max_seconds=20)})))
    said("detect_dicom(dataset)", path, lambda: quorvel.detect_dicom(dataset(path), max_seconds=20))
    said("read_dicom(dataset)", path, lambda: quorvel.read_dicom(dataset(path), max_seconds=20))
    said("presentation_state", path, lambda: write(quorvel.presentation_state, path))
    said("cropped", path, lambda: write(quorvel.cropped, path))
    said("add_shutter", path, lambda: write(quorvel.add_shutter, path))
table = quorvel.detect_files(files, max_workers=2, max_seconds=20)
print(json.dumps({"table": table.to_dict("records")}, default=str), flush=True)
print(json.dumps({"survived": True}), flush=True)
"""

DOORS = ("detect_dicom(path)", "read_dicom(path)", "read_image(path)", "detect_file(path)",
         "detect_dicom(dataset)", "read_dicom(dataset)", "presentation_state", "cropped", "add_shutter")


def hostile_files():
    return sorted(str(p) for p in FIXTURES.glob("*.dcm"))


@pytest.fixture(scope="module")
def tool_reasons(tool):
    run = subprocess.run([tool.path, "crop", "--format", "json", *hostile_files()], capture_output=True, text=True)
    return {r["file"]: r["error"] for r in map(json.loads, run.stdout.splitlines())}


def test_every_hostile_file_through_every_door_in_one_interpreter(tool_reasons):
    files = hostile_files()
    assert len(files) > 20
    # The child is this interpreter with this environment (under the
    # sanitizers, their runtimes preloaded).
    child = subprocess.run([sys.executable, "-c", CHILD, *files], capture_output=True, text=True, timeout=900)
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    assert child.returncode == 0 and lines and lines[-1] == {"survived": True}, child.stderr[-3000:]
    said = {(line["door"], line["file"]): line for line in lines if "door" in line}
    for path in files:
        reason = tool_reasons[path]
        assert reason, path
        for door in DOORS:
            outcome = said[(door, path)]
            if door == "detect_file(path)":
                continue
            # Every door that reads the file refuses it with the tool's words.
            # A dataset pydicom parsed and wrote again is other bytes: it is
            # refused with an error the caller can catch as the package's own,
            # or (pydicom having written a sound file) read.
            if door.endswith("(path)"):
                assert (outcome["type"], outcome["message"]) == ("ImageError", reason), (door, path)
            else:
                assert outcome["ok"] or outcome["type"] in ("ImageError", "Unparsed"), (door, path, outcome)
    rows = [line["row"] for line in lines if "row" in line]
    table = next(line["table"] for line in lines if "table" in line)
    assert [r["file"] for r in rows] == [r["file"] for r in table] == files
    for row in rows + table:
        assert (row["status"], row["error"]) == ("error", tool_reasons[row["file"]]), row["file"]


@pytest.fixture(scope="module")
def mixed_batch(tool, tmp_path_factory):
    """Good phantoms among the hostile files, and the tool's rows for them."""
    folder = tmp_path_factory.mktemp("mixed")
    good = []
    for i, name in enumerate(("a.dcm", "b.png", "c.dcm")):
        path = folder / name
        subprocess.run([tool.path, "phantom", "--seed", str(i + 1), str(path)], check=True, capture_output=True)
        good.append(str(path))
    hostile = hostile_files()
    files = [good[0], *hostile[:8], good[1], *hostile[8:], good[2]]
    run = subprocess.run([tool.path, "crop", "--format", "csv", *files], capture_output=True, text=True)
    return files, run.stdout


def check_mixed(table, files, expected):
    assert list(table["file"]) == files
    assert table.to_csv() == expected
    assert (table["status"] == "ok").sum() == 3


def test_a_batch_with_hostile_files_on_threads_and_a_process_pool(mixed_batch):
    import concurrent.futures
    files, expected = mixed_batch
    check_mixed(quorvel.detect_files(files, max_workers=3), files, expected)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        check_mixed(quorvel.detect_files(files, client=pool), files, expected)


@pytest.mark.cluster
def test_a_batch_with_hostile_files_on_a_dask_cluster(mixed_batch, tmp_path):
    distributed = pytest.importorskip("distributed")
    files, expected = mixed_batch
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None,
                                  local_directory=str(tmp_path / "dask")) as cluster:
        with distributed.Client(cluster) as client:
            check_mixed(quorvel.detect_files(files, client=client), files, expected)


def worker_processes():
    """The pids of this interpreter's workers: its children running quorvel-worker."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            exe = os.readlink(f"/proc/{entry}/exe")
        except (OSError, ValueError, IndexError):
            continue
        if parent == os.getpid() and os.path.basename(exe) == "quorvel-worker":
            found.append(int(entry))
    return found


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def test_a_worker_killed_from_outside_is_started_again(tool, tmp_path):
    path = tmp_path / "a.dcm"
    subprocess.run([tool.path, "phantom", str(path)], check=True, capture_output=True)
    first = quorvel.detect_dicom(path)
    workers = worker_processes()
    assert workers, "no worker of this interpreter"
    for pid in workers:
        os.kill(pid, signal.SIGKILL)
    for pid in workers:  # gone, or a zombie the client has yet to reap
        while process_state(pid) not in (None, "Z"):
            time.sleep(0.01)
    # The interpreter is untouched and the next file gets a new worker.
    assert quorvel.detect_dicom(path) == first
    assert worker_processes() and not set(worker_processes()) & set(workers)
