"""Debian's Orthanc with the plugin loaded, for the tests and the benchmark.

Each Archive is an Orthanc of its own: a temporary folder holding its storage
and its SQLite index, free ports (HTTP refuses other hosts), and the plugin
with the "Quorvel" section the caller gives. The images it is sent are made at
test time: the tool's phantoms, turned into CR or DX images by DCMTK.
"""

import atexit
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ORTHANC = os.environ.get("QUORVEL_ORTHANC", "/usr/sbin/Orthanc")
PLUGIN = os.environ.get("QUORVEL_ORTHANC_PLUGIN", "")
WORKER = os.environ.get("QUORVEL_WORKER", "")
TOOL = os.environ.get("QUORVEL_TOOL", "quorvel")


# Every Orthanc a test starts ends with the test's process, whatever the
# test did: killed with it by the kernel (PR_SET_PDEATHSIG), or at its exit.
LIVE = set()


def end_all():
    for archive in list(LIVE):
        archive.close(kill=True)


atexit.register(end_all)


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HttpError(Exception):
    def __init__(self, status, body):
        super().__init__(f"HTTP {status}: {body[:200]!r}")
        self.status = status
        self.body = body


class Archive:
    def __init__(self, settings=None, folder=None, plugin=True, plugin_path=None, worker=True):
        """`plugin`: loaded at all; `plugin_path`: another build of it;
        `worker`: Quorvel.WorkerPath set to this build's worker (unless the
        settings name one)."""
        self.own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="quorvel-orthanc-")
        self.settings = dict(settings or {})
        if worker and WORKER and "WorkerPath" not in self.settings:
            self.settings["WorkerPath"] = WORKER
        self.plugin = plugin
        self.plugin_path = plugin_path or PLUGIN
        self.process = None
        self.http_port = free_port()
        self.dicom_port = free_port()
        self.log_path = os.path.join(self.folder, "orthanc.log")

    # ---- the server ----

    def write_configuration(self):
        configuration = {
            "Name": "quorvel-test",
            "StorageDirectory": os.path.join(self.folder, "storage"),
            "IndexDirectory": os.path.join(self.folder, "index"),
            "HttpPort": self.http_port,
            "DicomPort": self.dicom_port,
            "DicomAet": "QUORVELTEST",
            "RemoteAccessAllowed": False,
            "AuthenticationEnabled": False,
            "SaveJobs": False,
            "Plugins": [self.plugin_path] if self.plugin else [],
        }
        if self.plugin:
            configuration["Quorvel"] = self.settings
        path = os.path.join(self.folder, "orthanc.json")
        with open(path, "w") as f:
            json.dump(configuration, f, indent=2)
        return path

    def launch(self):
        """Starts Orthanc; returns the process without waiting for it."""
        path = self.write_configuration()
        log = open(self.log_path, "ab")
        self.process = subprocess.Popen([ORTHANC, "--verbose", path], stdout=log, stderr=subprocess.STDOUT,
                                        cwd=self.folder, preexec_fn=die_with_parent)
        log.close()
        LIVE.add(self)
        return self.process

    def start(self, timeout=60):
        self.launch()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                log = self.log()
                self.close()
                raise RuntimeError(f"Orthanc ended at start:\n{log[-3000:]}")
            try:
                self.get("/system")
                if not self.plugin or self.ready():
                    return self
            except (OSError, HttpError):
                pass
            time.sleep(0.05)
        log = self.log()
        self.close(kill=True)
        raise RuntimeError("Orthanc did not answer:\n" + log[-3000:])

    def ready(self):
        try:
            self.get("/quorvel/status")
            return True
        except HttpError:
            return False

    def stop(self, kill=False, timeout=60):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        LIVE.discard(self)

    def close(self, kill=False):
        self.stop(kill=kill)
        if self.own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # ---- its REST API ----

    def request(self, method, uri, body=None, raw=False):
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.http_port}{uri}", data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=120) as answer:
                content = answer.read()
        except urllib.error.HTTPError as e:
            raise HttpError(e.code, e.read().decode("utf-8", "replace")) from None
        return content if raw else json.loads(content or b"null")

    def get(self, uri, raw=False):
        return self.request("GET", uri, raw=raw)

    def post(self, uri, body=None):
        return self.request("POST", uri, body if body is not None else b"")

    def delete(self, uri):
        return self.request("DELETE", uri)

    def store(self, path):
        with open(path, "rb") as f:
            return self.post("/instances", f.read())

    def send_dicom(self, paths, program="dcmsend"):
        """Sends files over the DICOM network with DCMTK."""
        if program == "dcmsend":
            command = ["dcmsend", "-aec", "QUORVELTEST", "127.0.0.1", str(self.dicom_port)]
        else:
            command = ["storescu", "-aec", "QUORVELTEST", "127.0.0.1", str(self.dicom_port)]
        subprocess.run(command + list(paths), check=True, capture_output=True, timeout=600)

    def status(self):
        return self.get("/quorvel/status")

    def report(self, instance):
        return self.get(f"/quorvel/instances/{instance}")

    def wait_idle(self, expected_done=None, timeout=300):
        """Waits until the plugin has nothing pending (and, if given, at least
        `expected_done` images done or failed)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s = self.status()
            if s["pending"] == 0 and (expected_done is None or s["done"] + s["failed"] >= expected_done):
                # The reader may not have seen the last changes yet.
                time.sleep(0.3)
                s = self.status()
                if s["pending"] == 0 and (expected_done is None or s["done"] + s["failed"] >= expected_done):
                    return s
            time.sleep(0.05)
        raise TimeoutError(f"still pending: {self.status()}")

    def wait_report(self, instance, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.report(instance)
            if r["state"] != "pending":
                return r
            time.sleep(0.05)
        raise TimeoutError(f"{instance} still pending")

    def plugin_outputs(self):
        """Every instance the plugin stored, as {output id: source id}."""
        outputs = {}
        for instance in self.get("/instances"):
            try:
                source = self.get(f"/instances/{instance}/metadata/9851", raw=True).decode()
            except HttpError:
                continue
            outputs[instance] = source
        return outputs


# ---- images ----

CR = "1.2.840.10008.5.1.4.1.1.1"
DX = "1.2.840.10008.5.1.4.1.1.1.1"


def make_phantom(path, modality="CR", size="600x500", field=None, seed=1, bit_depth=12):
    """A phantom written by the tool as DICOM, then made a CR or DX image."""
    command = [TOOL, "phantom", "--size", size, "--seed", str(seed), "--bit-depth", str(bit_depth), "--force"]
    if field:
        command += ["--field", field]
    subprocess.run(command + [path], check=True, capture_output=True)
    sop = CR if modality == "CR" else DX
    subprocess.run(["dcmodify", "-nb", "-m", f"(0008,0060)={modality}", "-m", f"(0008,0016)={sop}", path],
                   check=True, capture_output=True)
    return path


def copies(path, folder, count):
    """`count` copies of a DICOM file, each a new instance (new SOP Instance UID)."""
    paths = []
    for i in range(count):
        target = os.path.join(folder, f"copy{i:04d}.dcm")
        shutil.copyfile(path, target)
        paths.append(target)
    for start in range(0, count, 200):
        subprocess.run(["dcmodify", "-nb", "-gin"] + paths[start:start + 200], check=True, capture_output=True)
    return paths


def tool_report(path, open_sides=None):
    """`quorvel crop --format json` on one file."""
    command = [TOOL, "crop", "--format", "json"]
    if open_sides:
        command += ["--open-sides", open_sides]
    done = subprocess.run(command + [path], capture_output=True, text=True)
    return json.loads(done.stdout.splitlines()[0])
