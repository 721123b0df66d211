"""Python against the tool on the same files: `python -m quorvel crop` prints
the bytes `quorvel crop` prints and exits as it does, and detect_files' rows
and csv are the tool's. The files: every real radiograph (where present), a
phantom per DICOM transfer syntax (made by the tool and gdcmconv), phantoms
of the other formats, and files that fail."""
import csv
import glob
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import quorvel
from conftest import RADIOGRAPHS

pandas = pytest.importorskip("pandas")
pydicom = pytest.importorskip("pydicom")

# gdcmconv's options for each transfer syntax the tool reads.
TRANSFER_SYNTAXES = {
    "explicit": ["--raw"],
    "implicit": ["--implicit"],
    "deflated": ["--deflated"],
    "rle": ["--rle"],
    "jpeg-lossless": ["--jpeg"],
    "jpeg-ls": ["--jpegls"],
    "jpeg-2000": ["--j2k"],
    "jpeg-2000-lossy": ["--j2k", "--lossy", "-q", "80"],
}


@pytest.fixture(scope="module")
def phantoms(tool, tmp_path_factory):
    """A phantom DICOM per transfer syntax, and a PNG, a TIFF and a PGM one."""
    folder = tmp_path_factory.mktemp("phantoms")
    source = folder / "source.dcm"
    subprocess.run([tool.path, "phantom", "--size", "640x520", "--bit-depth", "14", "--tilt", "0,1.5,-1,0",
                    str(source)], check=True, capture_output=True)
    files = []
    if shutil.which("gdcmconv"):
        for name, options in TRANSFER_SYNTAXES.items():
            converted = folder / f"{name}.dcm"
            subprocess.run(["gdcmconv", *options, str(source), str(converted)], check=True, capture_output=True,
                           env=others_env())
            files.append(str(converted))
    else:
        files.append(str(source))
    for name, options in (("phantom.png", ["--bit-depth", "12"]), ("phantom.pgm", ["--bit-depth", "10"]),
                          ("phantom.tif", ["--bit-depth", "16", "--field", "0,500,90,440"])):
        subprocess.run([tool.path, "phantom", "--size", "600x480", *options, str(folder / name)], check=True,
                       capture_output=True)
        files.append(str(folder / name))
    return files


@pytest.fixture(scope="module")
def broken(tmp_path_factory, phantoms):
    """Files every door must refuse with a reason: truncated, not an image, missing."""
    folder = tmp_path_factory.mktemp("broken")
    truncated = folder / "truncated.dcm"
    with open(phantoms[0], "rb") as source:
        truncated.write_bytes(source.read()[:3000])
    text = folder / "notes.dcm"
    text.write_text("not an image\n" * 30)
    return [str(truncated), str(text), str(folder / "missing.dcm")]


def real_files():
    return sorted(glob.glob(str(RADIOGRAPHS / "*.orig.dcm")) + glob.glob(str(RADIOGRAPHS / "*.png")))


@pytest.fixture(scope="module")
def files(phantoms, broken):
    """Real radiographs first (none in CI), then the phantoms, with the broken
    files among them so that their rows must land in their places."""
    return real_files() + phantoms[:2] + broken[:1] + phantoms[2:] + broken[1:]


def run(command):
    done = subprocess.run(command, capture_output=True)
    lines = done.stderr.decode(errors="replace").splitlines()
    # The last line is the summary, with the run's duration.
    assert lines and lines[-1].startswith("quorvel: ") and lines[-1].endswith(" s"), lines
    return done.returncode, done.stdout, lines[:-1], lines[-1].rsplit(",", 1)[0]


def python_crop(*args):
    return [sys.executable, "-m", "quorvel", "crop", *map(str, args)]


OPTION_SETS = [
    ("text", []),
    ("json", []),
    ("csv", []),
    ("csv", ["--open-sides", "keep"]),
    ("json", ["--open-sides", "inset", "--polarity", "display", "--bit-depth", "12"]),
    ("text", ["--polarity", "exposure", "-j", "1"]),
    ("csv", ["--max-pixels", "200000"]),
]


@pytest.mark.parametrize("report, options", OPTION_SETS, ids=[f"{r}{''.join(o)}" for r, o in OPTION_SETS])
def test_python_crop_prints_the_tools_bytes(tool, files, report, options):
    args = ["--format", report, *options, *files]
    expected = run([tool.path, "crop", *args])
    got = run(python_crop(*args))
    assert got[1] == expected[1]
    assert got == expected
    assert expected[0] == 1  # the broken files fail


def test_python_crop_walks_directories_as_the_tool(tool, phantoms, tmp_path):
    tree = tmp_path / "tree"
    (tree / "sub" / "deeper").mkdir(parents=True)
    for i, path in enumerate(phantoms[:4]):
        shutil.copy(path, tree / ("sub" if i % 2 else "") / f"{i}-{path.rsplit('/', 1)[1]}")
    shutil.copy(phantoms[-1], tree / "sub" / "deeper" / "last.tif")
    (tree / "readme.txt").write_text("not an image")
    (tree / "empty.dcm").write_bytes(b"")
    (tree / "sub" / "loop").symlink_to(tree)
    for args in (["--format", "csv", str(tree)], ["--format", "json", "-r", str(tree), str(tree / "sub")],
                 ["--format", "csv", "--raw", "100x100", str(tree / "sub")]):
        assert run(python_crop(*args)) == run([tool.path, "crop", *args]), args


@pytest.mark.parametrize("args", [[], ["--format", "xml", "a.dcm"], ["--bit-depth", "17", "a.dcm"],
                                  ["--frame", "-1", "a.dcm"], ["--raw", "12by4", "a.dcm"]])
def test_usage_errors_exit_as_the_tool(tool, args):
    expected = subprocess.run([tool.path, "crop", *args], capture_output=True)
    got = subprocess.run(python_crop(*args), capture_output=True)
    assert got.returncode == expected.returncode == 2
    assert got.stdout == expected.stdout == b""


def test_no_inputs_found_exits_as_the_tool(tool, tmp_path):
    expected = subprocess.run([tool.path, "crop", str(tmp_path)], capture_output=True)
    got = subprocess.run(python_crop(tmp_path), capture_output=True)
    assert (got.returncode, got.stdout, got.stderr) == (expected.returncode, expected.stdout, expected.stderr)
    assert got.returncode == 1


def test_detect_files_csv_is_the_tools(tool, files):
    expected = subprocess.run([tool.path, "crop", "--format", "csv", "--open-sides", "keep", *files],
                              capture_output=True, text=True).stdout
    table = quorvel.detect_files(files, open_sides="keep", max_workers=2)
    assert table.to_csv() == expected
    buffer = io.StringIO()
    table.to_csv(buffer)
    assert buffer.getvalue() == expected
    # A pandas user's own reading of it gives the same table.
    assert list(csv.reader(io.StringIO(expected)))[1:] == list(csv.reader(io.StringIO(table.to_csv())))[1:]
    assert table["found_left"].dtype == "boolean" and table["left"].dtype == "Int64"



# ---- The DICOM outputs: presentation state, crop, shuttered copy ---------------

# Values that differ between any two runs of the tool itself.
VARYING_VRS = {"UI", "DA", "TM", "DT"}


def fields(dataset, prefix=""):
    """Every element of a dataset, sequences walked, as {path: (VR, value)},
    with the values of UIDs, dates and times left out, and of group lengths,
    which count the UIDs' lengths."""
    out = {}
    for element in dataset:
        key = f"{prefix}{element.tag}"
        if element.VR == "SQ":
            out[key] = ("SQ", len(element.value))
            for i, item in enumerate(element.value):
                out.update(fields(item, f"{key}[{i}]."))
        else:
            varies = element.VR in VARYING_VRS or element.tag.element == 0
            out[key] = (element.VR, None if varies else element.value)
    return out


def same_dataset(expected, got):
    assert fields(got.file_meta) == fields(expected.file_meta)
    assert fields(got) == fields(expected)
    assert got.preamble == expected.preamble


def others_env():
    """The environment for programs of other packages: without the
    sanitizers' runtimes that a sanitizer build preloads for the interpreter."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def checker_findings(path):
    """What dciodvfy (and for a presentation state dcmpschk) find in a file:
    their error and warning lines, with numbers that vary (UIDs) left out."""
    findings = set()
    runs = [["dciodvfy", path]]
    if path.endswith(".gsps.dcm"):
        runs.append(["dcmpschk", path])
    for command in runs:
        if not shutil.which(command[0]):
            continue
        done = subprocess.run(command, capture_output=True, text=True, errors="replace", env=others_env())
        for line in (done.stdout + done.stderr).splitlines():
            if "rror" in line or "arning" in line:
                findings.add(re.sub(r"[0-9][0-9.]{8,}", "UID", line.replace(path, "FILE")))
    return findings


@pytest.fixture(autouse=True)
def unknown_stays_unknown(monkeypatch):
    # Both sides read alike: an element written as UN stays UN, as the
    # package's own outputs keep it, rather than taking pydicom's private
    # dictionary's VR.
    monkeypatch.setattr(pydicom.config, "replace_un_with_known_vr", False)


@pytest.fixture(scope="module")
def dicom_files(phantoms):
    return [p for p in real_files() + phantoms if p.endswith(".dcm")]


@pytest.fixture(scope="module")
def tool_outputs(tool, dicom_files, tmp_path_factory):
    # The library's own rectangle, which detect_dicom gives.
    outputs = tmp_path_factory.mktemp("tool")
    subprocess.run([tool.path, "crop", "--open-sides", "inset", "--shutter-out", str(outputs / "state"),
                    "--crop-out", str(outputs / "crop"), *dicom_files], check=True, capture_output=True)
    subprocess.run([tool.path, "crop", "--open-sides", "inset", "--shutter-out", str(outputs / "copy"),
                    "--shutter-in-image", *dicom_files], check=True, capture_output=True)
    return outputs


@pytest.mark.parametrize("source", ["path", "dataset"])
def test_dicom_outputs_are_the_tools_field_by_field(tool_outputs, dicom_files, tmp_path, source):
    for path in dicom_files:
        name = pathlib.Path(path).name
        stem = pathlib.Path(path).stem
        given = path if source == "path" else pydicom.dcmread(path, force=True)
        crop = quorvel.detect_dicom(given)
        shuttered = pydicom.dcmread(path, force=True)
        quorvel.add_shutter(shuttered, crop)
        made = {"state": (quorvel.presentation_state(given, crop), f"{stem}.gsps.dcm"),
                "crop": (quorvel.cropped(given, crop), name),
                "copy": (shuttered, f"{stem}.shutter.dcm")}
        for kind, (dataset, file_name) in made.items():
            expected = pydicom.dcmread(tool_outputs / kind / file_name)
            same_dataset(expected, dataset)
            if dataset.file_meta.TransferSyntaxUID == "1.2.840.10008.1.2.1.99":
                # pydicom 2.3 writes no deflated dataset that reads back (its
                # own copy of a deflated file fails too): nothing to check.
                continue
            saved = tmp_path / kind / file_name
            saved.parent.mkdir(exist_ok=True)
            dataset.save_as(saved, write_like_original=True)
            # What pydicom writes of it is what the tool wrote, UIDs aside,
            # and the checkers find nothing in it they do not find in the tool's.
            same_dataset(expected, pydicom.dcmread(saved))
            extra = checker_findings(str(saved)) - checker_findings(str(tool_outputs / kind / file_name))
            assert not extra, (saved, sorted(extra))


def test_detect_files_writes_the_tools_outputs(tool, dicom_files, phantoms, tmp_path):
    files = dicom_files[-3:] + [p for p in phantoms if not p.endswith(".dcm")]
    args = ["--format", "csv", "--crop-out", "CROP", "--shutter-out", "STATE"]
    expected = subprocess.run([tool.path, "crop", *[a.replace("CROP", str(tmp_path / "tool-crop")).replace(
        "STATE", str(tmp_path / "tool-state")) for a in args], *files], capture_output=True, text=True).stdout
    table = quorvel.detect_files(files, crop_out=tmp_path / "py-crop", shutter_out=tmp_path / "py-state")
    assert table.to_csv().replace("py-", "tool-") == expected
    for folder in ("crop", "state"):
        made = sorted(p.name for p in (tmp_path / f"py-{folder}").iterdir())
        assert made == sorted(p.name for p in (tmp_path / f"tool-{folder}").iterdir())
        for name in made:
            if name.endswith(".dcm"):
                same_dataset(pydicom.dcmread(tmp_path / f"tool-{folder}" / name),
                             pydicom.dcmread(tmp_path / f"py-{folder}" / name))
            else:
                assert (tmp_path / f"tool-{folder}" / name).read_bytes() == (
                    tmp_path / f"py-{folder}" / name).read_bytes()
    # A second run writes nothing over them, as the tool's does not.
    again = quorvel.detect_files(files[:1], crop_out=tmp_path / "py-crop")
    assert again["error"][0].endswith("exists (give --force to replace it)")
    assert quorvel.detect_files(files[:1], crop_out=tmp_path / "py-crop", force=True)["status"][0] == "ok"


def test_python_crop_writes_the_tools_outputs(tool, dicom_files, tmp_path):
    files = dicom_files[-2:]
    for command, folder in (([tool.path, "crop"], "tool"), ([sys.executable, "-m", "quorvel", "crop"], "py")):
        done = subprocess.run([*command, "--format", "json", "--shutter-out", str(tmp_path / folder),
                               "--shutter-in-image", *files], capture_output=True)
        assert done.returncode == 0
        (tmp_path / f"{folder}.json").write_bytes(done.stdout.replace(str(tmp_path / folder).encode(), b"OUT"))
    assert (tmp_path / "py.json").read_bytes() == (tmp_path / "tool.json").read_bytes()
