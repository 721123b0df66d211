"""The plugin in Debian's Orthanc: images sent over DICOM and REST get the
tool's report and presentation state, hostile files fail alone, nothing is
lost across a stop or a crash, and the REST API answers as documented."""

import concurrent.futures
import glob
import json
import os
import subprocess
import tempfile
import time

import pytest

from archive import Archive, HttpError, copies, make_phantom, tool_report

RADIOGRAPHS = os.environ.get("QUORVEL_RADIOGRAPHS_DIR", "")
FIXTURES = os.environ.get("QUORVEL_FIXTURES", "")
# The count of the many-senders test; scripts/bench-orthanc.sh sends 500.
MANY = int(os.environ.get("QUORVEL_ORTHANC_MANY", "120"))

REPORT_FIELDS = ["schema", "file", "status", "error", "format", "width", "height", "bit_depth", "polarity",
                 "polarity_source", "left", "top", "right", "bottom", "found", "rule", "outputs", "notes"]
SIDES = ["left", "top", "right", "bottom"]


@pytest.fixture(scope="module")
def folder():
    with tempfile.TemporaryDirectory(prefix="quorvel-orthanc-images-") as path:
        yield path


@pytest.fixture(scope="module")
def phantoms(folder):
    """A CR and a DX phantom, with blades on every side."""
    return {
        "CR": make_phantom(os.path.join(folder, "cr.dcm"), "CR", seed=3),
        "DX": make_phantom(os.path.join(folder, "dx.dcm"), "DX", size="700x560", field="90,600,70,480", seed=4,
                           bit_depth=14),
    }


@pytest.fixture(scope="module")
def archive():
    with Archive({"Threads": 2, "MaxSeconds": 10}) as a:
        yield a


def fetch(archive, instance, folder):
    path = os.path.join(folder, instance + ".dcm")
    with open(path, "wb") as f:
        f.write(archive.get(f"/instances/{instance}/file", raw=True))
    return path


def verdicts(path):
    """What dcmpschk and dciodvfy say of a presentation state: dcmpschk's
    status and its error lines, and dciodvfy's error lines."""
    pschk = subprocess.run(["dcmpschk", path], capture_output=True, text=True)
    iod = subprocess.run(["dciodvfy", path], capture_output=True, text=True)
    errors = [line for line in (pschk.stdout + pschk.stderr).splitlines() if line.startswith(("E:", "F:"))]
    return pschk.returncode, errors, [line for line in iod.stderr.splitlines() if line.startswith("Error")]


def attributes(path):
    dump = subprocess.run(["dcmdump", "-q", path], capture_output=True, text=True).stdout
    return [line.split()[0] for line in dump.splitlines() if line.startswith("(")]


def check_state(archive, record, source_path, folder, strict=True):
    """The stored presentation state sits in the image's study and is the
    tool's state for the same file: the same attributes, the same edges, the
    same verdicts of dcmpschk and dciodvfy (with strict, no errors at all)."""
    state = record["presentation_state"]
    assert state is not None
    path = fetch(archive, state, folder)
    source = record["file"]
    assert archive.get(f"/instances/{state}/study")["ID"] == archive.get(f"/instances/{source}/study")["ID"]
    tags = archive.get(f"/instances/{state}/simplified-tags")
    assert tags["Modality"] == "PR" and tags["ContentLabel"] == "QUORVEL_CROP"
    assert int(tags["ShutterLeftVerticalEdge"]) == record["left"] + 1
    assert int(tags["ShutterRightVerticalEdge"]) == record["right"]
    assert int(tags["ShutterUpperHorizontalEdge"]) == record["top"] + 1
    assert int(tags["ShutterLowerHorizontalEdge"]) == record["bottom"]
    tool_folder = os.path.join(folder, source + ".tool")
    os.makedirs(tool_folder, exist_ok=True)
    subprocess.run([os.environ["QUORVEL_TOOL"], "crop", "--shutter-out", tool_folder, "--force", source_path],
                   check=True, capture_output=True)
    (tool_file,) = glob.glob(os.path.join(tool_folder, "*.dcm"))
    assert attributes(path) == attributes(tool_file)
    edges = ["+P", "0018,1602", "+P", "0018,1604", "+P", "0018,1606", "+P", "0018,1608"]
    assert (subprocess.run(["dcmdump"] + edges + [path], capture_output=True, text=True).stdout ==
            subprocess.run(["dcmdump"] + edges + [tool_file], capture_output=True, text=True).stdout)
    ours = verdicts(path)
    assert ours == verdicts(tool_file)
    if strict:
        assert ours == (0, [], []), ours


def check_report(record, source_path, open_sides=None):
    expected = tool_report(source_path, open_sides)
    for field in REPORT_FIELDS:
        assert field in record, field
    for field in ["status", "error", "format", "width", "height", "bit_depth", "polarity", "polarity_source",
                  "left", "top", "right", "bottom", "found", "rule"]:
        assert record[field] == expected[field], (field, record[field], expected[field])
    assert record["state"] == ("done" if expected["status"] == "ok" else "failed")


def test_listed_with_the_librarys_version(archive):
    plugin = archive.get("/plugins/quorvel")
    assert plugin["ID"] == "quorvel"
    assert plugin["Version"] == os.environ["QUORVEL_VERSION"]
    assert archive.status()["version"] == os.environ["QUORVEL_VERSION"]


def test_phantoms_over_dicom_and_rest(archive, phantoms, folder):
    archive.send_dicom([phantoms["CR"]], "dcmsend")
    dx = archive.store(phantoms["DX"])["ID"]
    archive.wait_idle()
    instances = {archive.get(f"/instances/{i}/simplified-tags")["Modality"]: i for i in archive.get("/instances")}
    assert instances["DX"] == dx
    for modality in ("CR", "DX"):
        record = archive.wait_report(instances[modality])
        assert record["state"] == "done", record
        assert record["error"] is None
        check_report(record, phantoms[modality], archive_open_sides(archive))
        assert all(record["found"][s] for s in SIDES)  # the phantoms have four blades
        assert record["outputs"] == [{"kind": "shutter", "path": "/instances/" + record["presentation_state"]}]
        check_state(archive, record, phantoms[modality], folder)


def archive_open_sides(archive):
    return archive.settings.get("OpenSides")


def test_stored_twice_processed_once(archive, phantoms):
    before = archive.status()
    again = archive.store(phantoms["DX"])
    assert again["Status"] == "AlreadyStored"
    archive.send_dicom([phantoms["CR"]], "storescu")
    time.sleep(1)
    after = archive.wait_idle()
    assert after["done"] == before["done"] and after["failed"] == before["failed"]


def test_new_detection_replaces_the_state(archive, phantoms):
    dx = archive.store(phantoms["DX"])["ID"]
    first = archive.wait_report(dx)["presentation_state"]
    answer = archive.post(f"/quorvel/instances/{dx}/detect")
    assert answer == {"state": "pending", "instances": [dx]}
    deadline = time.monotonic() + 60
    while True:
        record = archive.report(dx)
        if record["state"] == "done" and record["presentation_state"] != first:
            break
        assert time.monotonic() < deadline, record
        time.sleep(0.05)
    with pytest.raises(HttpError) as gone:
        archive.get(f"/instances/{first}")
    assert gone.value.status == 404
    # A study at once: each image once more, still one state each.
    study = archive.get(f"/instances/{dx}/study")["ID"]
    queued = archive.post(f"/quorvel/studies/{study}/detect", {})["instances"]
    assert queued == [dx]
    archive.wait_idle()
    time.sleep(0.5)
    archive.wait_idle()
    assert list(archive.plugin_outputs().values()).count(dx) == 1


def test_rest_errors(archive, phantoms):
    dx = archive.store(phantoms["DX"])["ID"]
    state = archive.wait_report(dx)["presentation_state"]
    study = archive.get(f"/instances/{dx}/study")["ID"]
    cases = [
        ("GET", "/quorvel/instances/nothing", None, 404),
        ("GET", "/quorvel/instances/00000000-00000000-00000000-00000000-00000000", None, 404),
        ("GET", f"/quorvel/instances/{study}", None, 404),  # a study's id is no instance's
        ("POST", "/quorvel/instances/../detect", None, 404),
        ("POST", "/quorvel/instances/00000000-00000000-00000000-00000000-00000000/detect", None, 404),
        ("POST", f"/quorvel/studies/{dx}/detect", None, 404),
        ("POST", f"/quorvel/instances/{dx}/detect", b"{not json", 400),
        ("POST", f"/quorvel/instances/{dx}/detect", {"force": True}, 400),
        ("POST", f"/quorvel/instances/{dx}/detect", b"[]", 400),
        ("POST", f"/quorvel/studies/{study}/detect", b"\xff\xfe", 400),
        ("POST", f"/quorvel/instances/{state}/detect", None, 400),  # a presentation state is no image
        ("DELETE", f"/quorvel/instances/{dx}", None, 405),
        ("PUT", "/quorvel/status", b"{}", 405),
        ("GET", f"/quorvel/instances/{dx}/detect", None, 405),
    ]
    for method, uri, body, status in cases:
        with pytest.raises(HttpError) as e:
            archive.request(method, uri, body if body is not None else (b"" if method != "GET" else None))
        assert e.value.status == status, (method, uri, e.value)
    # Objects the plugin does not process say why.
    skipped = archive.report(state)
    assert skipped["state"] == "skipped" and "plugin stored" in skipped["error"]
    assert archive.get("/system")["Version"]


def test_deleting_an_image_deletes_its_state(archive, phantoms, folder):
    os.makedirs(os.path.join(folder, "deletions"), exist_ok=True)
    paths = copies(phantoms["CR"], os.path.join(folder, "deletions"), 3)
    ids = [archive.store(p)["ID"] for p in paths]
    states = [archive.wait_report(i)["presentation_state"] for i in ids]
    assert all(states)
    archive.delete(f"/instances/{ids[0]}")
    series = archive.get(f"/instances/{ids[1]}/series")["ID"]
    archive.delete(f"/series/{series}")  # holds ids[1] and ids[2], not their states
    deadline = time.monotonic() + 30
    while any(s in archive.get("/instances") for s in states):
        assert time.monotonic() < deadline, "a state outlived its image"
        time.sleep(0.05)


def test_wrong_configuration_stops_orthanc():
    for settings, key in [({"Output": "gsps"}, "Quorvel.Output"), ({"Threads": 0}, "Quorvel.Threads"),
                          ({"Modalities": ["CR", "PR"]}, "Quorvel.Modalities"),
                          ({"MaxSecond": 5}, "Quorvel.MaxSecond")]:
        archive = Archive(settings)
        try:
            process = archive.launch()
            assert process.wait(60) != 0
            assert key in archive.log(), archive.log()[-2000:]
        finally:
            archive.close()


def test_installed_plugin_finds_its_worker(phantoms):
    """cmake --install puts the plugin below the prefix and the worker in its
    libexec/; the plugin finds it there with no WorkerPath."""
    prefix = os.environ.get("QUORVEL_INSTALLED_PREFIX", "")
    plugin = os.path.join(prefix, "share", "orthanc", "plugins", "libQuorvelOrthanc.so")
    if not prefix or not os.path.exists(plugin):
        pytest.skip("no installed tree")
    with Archive({}, plugin_path=plugin, worker=False) as archive:
        record = archive.wait_report(archive.store(phantoms["CR"])["ID"])
        assert record["state"] == "done" and record["presentation_state"]
        assert os.path.join(prefix, "libexec", "quorvel", "quorvel-worker") in archive.log()
    # Named wrong, the worker stops Orthanc at start with the key.
    archive = Archive({"WorkerPath": "/nonexistent/quorvel-worker"})
    try:
        assert archive.launch().wait(60) != 0
        assert "Quorvel.WorkerPath" in archive.log()
    finally:
        archive.close()


def test_hostile_files_fail_alone(folder, phantoms):
    if not FIXTURES or not os.path.isdir(FIXTURES):
        pytest.skip("no hostile fixtures")
    # The fixtures are OT images, or carry no modality at all.
    with Archive({"Modalities": ["OT", "CR"], "MaxSeconds": 3, "Threads": 2}) as archive:
        stored = {}
        for path in sorted(glob.glob(os.path.join(FIXTURES, "*.dcm"))):
            try:
                answer = archive.store(path)
            except HttpError:
                continue  # Orthanc itself refused it
            # Some fixtures share their UIDs: the first one stored is the instance.
            if answer["Status"] == "Success":
                stored[answer["ID"]] = path
            assert archive.get("/system")["Version"]
        good = archive.store(phantoms["CR"])["ID"]
        archive.wait_idle(timeout=600)
        failed = 0
        for instance, path in stored.items():
            record = archive.report(instance)
            if record["state"] == "skipped":
                assert "modality" in record["error"] or "SOP Class" in record["error"], record
                continue
            expected = tool_report(path)
            assert record["state"] == "failed" and expected["status"] == "error", (path, record)
            assert record["error"] == expected["error"], (path, record["error"], expected["error"])
            assert record["presentation_state"] is None
            failed += 1
        assert failed >= 3, f"only {failed} fixtures reached the worker"
        assert archive.report(good)["state"] == "done"
        assert archive.get("/system")["Version"]


def test_restart_with_a_full_queue_loses_nothing(folder, phantoms):
    os.makedirs(os.path.join(folder, "restart"), exist_ok=True)
    # Large enough that the queue is still full when Orthanc stops.
    big = make_phantom(os.path.join(folder, "restart", "big.dcm"), "CR", size="2000x2400", seed=5)
    paths = copies(big, os.path.join(folder, "restart"), 40)
    storage = tempfile.mkdtemp(prefix="quorvel-orthanc-restart-")
    archive = None
    try:
        for kill in (False, True):
            archive = Archive({"Threads": 1}, folder=storage)
            archive.start()
            half = paths[:20] if not kill else paths[20:]
            # By REST from four senders: faster than one thread processes them.
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                list(pool.map(archive.store, half))
            assert archive.status()["done"] < 20, "the queue was empty before the stop"
            archive.stop(kill=kill)  # a stop, then a crash, with images queued
            archive = Archive({"Threads": 2}, folder=storage)
            archive.start()
            archive.wait_idle()
            time.sleep(1)
            archive.wait_idle()
            instances = [i for i in archive.get("/instances")
                         if archive.get(f"/instances/{i}/simplified-tags")["Modality"] == "CR"]
            assert len(instances) == (20 if not kill else 40)
            outputs = archive.plugin_outputs()
            for instance in instances:
                assert archive.report(instance)["state"] == "done"
                assert list(outputs.values()).count(instance) == 1, instance
            archive.stop()
    finally:
        if archive is not None:
            archive.stop(kill=True)
        subprocess.run(["rm", "-rf", storage])


def test_many_senders_each_image_once(folder, phantoms):
    os.makedirs(os.path.join(folder, "many"), exist_ok=True)
    paths = copies(phantoms["DX"], os.path.join(folder, "many"), MANY)
    with Archive({"Threads": 2}) as archive:
        groups = [paths[i::4] for i in range(4)]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda g: archive.send_dicom(g, "storescu"), groups))
        archive.wait_idle(expected_done=MANY, timeout=900)
        status = archive.status()
        assert status["done"] == MANY and status["failed"] == 0, status
        outputs = archive.plugin_outputs()
        assert len(outputs) == MANY and len(set(outputs.values())) == MANY


@pytest.mark.parametrize("output", ["shuttered-copy", "none"])
def test_other_outputs(phantoms, folder, output):
    with Archive({"Output": output, "OpenSides": "inset"}) as archive:
        source = archive.store(phantoms["CR"])["ID"]
        record = archive.wait_report(source)
        archive.wait_idle()
        check_report(record, phantoms["CR"], "inset")
        assert record["presentation_state"] is None
        outputs = archive.plugin_outputs()
        if output == "none":
            assert record["shuttered_copy"] is None and not outputs and record["outputs"] == []
            return
        copy = record["shuttered_copy"]
        assert outputs == {copy: source}
        tags = archive.get(f"/instances/{copy}/simplified-tags")
        assert tags["ShutterShape"] == "RECTANGULAR" and tags["Modality"] == "CR"
        assert int(tags["ShutterLeftVerticalEdge"]) == record["left"] + 1
        # The copy is an image of ours: not processed in its turn.
        assert archive.report(copy)["state"] == "skipped"
        assert len(archive.get("/instances")) == 2


def sop_instance_uid(path):
    dump = subprocess.run(["dcmdump", "+P", "0008,0018", path], capture_output=True, text=True).stdout
    return dump.split("[", 1)[1].split("]", 1)[0] if "[" in dump else None


def test_real_radiographs(folder):
    files = sorted(glob.glob(os.path.join(RADIOGRAPHS, "*.orig.dcm"))) if RADIOGRAPHS else []
    if not files:
        pytest.skip("no real radiographs here")
    with Archive({"Threads": 2}) as archive:
        for i, path in enumerate(files):
            # Half over the DICOM network, half by REST; a file without a
            # file meta header can only go by REST.
            try:
                if i % 2 == 0:
                    archive.send_dicom([path], "dcmsend")
                    continue
            except subprocess.CalledProcessError:
                pass
            archive.store(path)
        archive.wait_idle(timeout=900)
        checked = 0
        for path in files:
            found = archive.post("/tools/lookup", sop_instance_uid(path).encode())
            (instance,) = [f["ID"] for f in found if f["Type"] == "Instance"]
            record = archive.report(instance)
            modality = archive.get(f"/instances/{instance}/series")["MainDicomTags"].get("Modality")
            if record["state"] == "skipped":
                assert modality not in ("CR", "DX", "MG", "RF", "XA"), (path, record)
                continue
            check_report(record, path)
            if modality in ("CR", "DX"):
                assert record["state"] == "done", (path, record)
                # An image's own invalid UIDs stay in the state that names it.
                check_state(archive, record, path, folder, strict=False)
                checked += 1
        assert checked >= 4
