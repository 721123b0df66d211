"""quorvel.detect_files: the report rows against the tool's json report, on a
local process pool and on a local Dask cluster, with files that fail among
them."""
import glob
import os
import shutil

import pytest

import quorvel
from conftest import real_dicoms

pandas = pytest.importorskip("pandas")

COMPARED = ("schema", "status", "format", "width", "height", "bit_depth", "polarity", "polarity_source",
            "left", "top", "right", "bottom")


def batch_files(radiographs, tmp_path):
    """The real DICOM and PNG radiographs, and files that cannot be used."""
    files = real_dicoms() + sorted(glob.glob(str(radiographs / "*.orig.png")))[:4]
    truncated = tmp_path / "truncated.dcm"
    with open(files[0], "rb") as source:
        truncated.write_bytes(source.read()[:5000])
    text = tmp_path / "notes.dcm"
    text.write_text("not an image\n" * 30)
    broken = [str(truncated), str(text), str(tmp_path / "missing.dcm")]
    return files[:3] + broken[:1] + files[3:] + broken[1:], set(broken)


def check_rows(table, files, broken, reports):
    assert list(table.columns) == list(quorvel.COLUMNS)
    assert list(table["file"]) == files
    for row in table.to_dict("records"):
        if row["file"] in broken:
            assert row["status"] == "error" and row["error"], row
            assert pandas.isna(row["left"]) and pandas.isna(row["found_left"])
            continue
        report = reports[row["file"]]
        assert pandas.isna(row["error"]), row
        for column in COMPARED:
            assert row[column] == report[column], (row["file"], column)
        for side in ("left", "top", "right", "bottom"):
            assert row[f"found_{side}"] == report["found"][side], (row["file"], side)
            assert row[f"rule_{side}"] == report["rule"][side], (row["file"], side)
        assert (row["outputs"], row["notes"], report["outputs"], report["notes"]) == ("", "", [], [])


@pytest.fixture()
def batch(tool, radiographs, tmp_path):
    files, broken = batch_files(radiographs, tmp_path)
    reports = {r["file"]: r for r in tool.crop(*[f for f in files if f not in broken])}
    return files, broken, reports


def test_local_process_pool_gives_the_tools_rows(batch):
    files, broken, reports = batch
    table = quorvel.detect_files(files, max_workers=2)
    check_rows(table, files, broken, reports)
    assert table["left"].dtype == "Int64" and table["found_left"].dtype == "boolean"


def test_columns_are_the_tools_csv_header(tool, radiographs):
    import subprocess
    run = subprocess.run([tool.path, "crop", "--format", "csv", real_dicoms()[0]], capture_output=True, text=True)
    assert run.stdout.splitlines()[0] == ",".join(quorvel.COLUMNS)


def test_in_process_rows_equal_the_pools(batch):
    files, _, _ = batch
    pandas.testing.assert_frame_equal(quorvel.detect_files(files, max_workers=1),
                                      quorvel.detect_files(files, max_workers=3))


def test_options_reach_every_file(tool, radiographs):
    files = real_dicoms()[:4]
    reports = {r["file"]: r for r in tool.crop("--bit-depth", "12", "--polarity", "display", *files)}
    table = quorvel.detect_files(files, bit_depth=12, polarity="display", max_workers=1)
    for row in table.to_dict("records"):
        assert (row["left"], row["right"], row["top"], row["bottom"], row["bit_depth"], row["polarity"]) == tuple(
            reports[row["file"]][k] for k in ("left", "right", "top", "bottom", "bit_depth", "polarity"))


@pytest.mark.parametrize("options", [{"bit_depth": 0}, {"bit_depth": 17}, {"polarity": "inverted"},
                                     {"open_sides": "edge"}])
def test_bad_options_raise_before_any_file(options):
    with pytest.raises(ValueError):
        quorvel.detect_files(["anything"], **options)


def test_a_lost_task_becomes_an_error_row():
    class Lost:
        def result(self):
            raise RuntimeError("worker died")

    class Client:
        def submit(self, function, path, **kwargs):
            return Lost()

    table = quorvel.detect_files(["a.dcm", "b.dcm"], client=Client())
    assert list(table["status"]) == ["error", "error"]
    assert all("worker died" in e for e in table["error"])


@pytest.mark.cluster
def test_dask_cluster_gives_the_tools_rows(batch, tmp_path):
    distributed = pytest.importorskip("distributed")
    files, broken, reports = batch
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  local_directory=str(tmp_path / "dask")) as cluster:
        with distributed.Client(cluster) as client:
            table = quorvel.detect_files(files, client=client)
            seen = client.run(os.getpid)
    assert len(seen) == 2
    check_rows(table, files, broken, reports)
    pandas.testing.assert_frame_equal(table, quorvel.detect_files(files, max_workers=1))


def test_copies_of_one_file_are_each_reported(tool, radiographs, tmp_path):
    source = real_dicoms()[0]
    copies = [shutil.copy(source, tmp_path / f"copy{i}.dcm") for i in range(3)]
    table = quorvel.detect_files([str(c) for c in copies] + [str(copies[0])], max_workers=2)
    assert len(table) == 4 and set(table["status"]) == {"ok"}
    assert table[["left", "right", "top", "bottom"]].drop_duplicates().shape[0] == 1


# extension, bit depth, polarity stored (None: the format's default)
PHANTOMS = [("png", 1, None), ("png", 4, None), ("png", 8, None), ("png", 12, None), ("png", 16, None),
            ("png", 10, "exposure"), ("pgm", 8, None), ("pgm", 12, None), ("pgm", 16, "exposure"),
            ("dcm", 12, None), ("dcm", 14, "display")]


@pytest.fixture(scope="module")
def phantoms(tool, tmp_path_factory):
    """Images the tool writes, in each format and several depths."""
    import subprocess
    folder = tmp_path_factory.mktemp("phantoms")
    paths = []
    for i, (extension, bits, polarity) in enumerate(PHANTOMS):
        path = folder / f"phantom{i}_{bits}.{extension}"
        args = ["--size", "520x430", "--bit-depth", str(bits), "--seed", str(i + 3), "--tilt", "1,-0.5,0,1.5"]
        args += ["--polarity", polarity] if polarity else []
        subprocess.run([tool.path, "phantom", *args, str(path)], check=True, capture_output=True)
        paths.append(str(path))
    raw = folder / "phantom.raw"
    subprocess.run([tool.path, "phantom", "--size", "500x400", "--seed", "9", str(raw)], check=True,
                   capture_output=True)
    return paths, str(raw)


def test_file_readers_agree_with_the_tool(tool, phantoms):
    paths, _ = phantoms
    reports = {r["file"]: r for r in tool.crop(*paths)}
    check_rows(quorvel.detect_files(paths, max_workers=1), paths, set(), reports)


def test_open_sides_inset_gives_the_tools_inset_rows(tool, phantoms):
    paths, _ = phantoms
    reports = {r["file"]: r for r in tool.crop("--open-sides", "inset", *paths)}
    table = quorvel.detect_files(paths, open_sides="inset", max_workers=1)
    check_rows(table, paths, set(), reports)
    assert "inset" in set(table["rule_top"]) | set(table["rule_bottom"]), "some border no line settled"


def test_raw_files_agree_with_the_tool(tool, phantoms):
    _, raw = phantoms
    [report] = tool.crop("--raw", "500x400", raw)
    check_rows(quorvel.detect_files([raw], raw_size=(500, 400)), [raw], set(), {raw: report})
    [row] = quorvel.detect_files([raw], raw_size=(400, 400)).to_dict("records")
    assert row["status"] == "error" and "needs exactly 320000" in row["error"]
