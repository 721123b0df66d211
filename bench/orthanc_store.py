"""Store time of an Orthanc archive with and without the plugin, and the
plugin's throughput.

COUNT images (copies of a phantom DX, each its own instance) are stored from
four senders at once, over DICOM (storescu) and by REST, into a fresh Orthanc
without the plugin and one with it; each way is run ROUNDS times, alternating,
and the median is reported. With the plugin, the images are then processed in
the background: its throughput is the images done per second from the first
store to the last report.

Run by scripts/bench-orthanc.sh, which sets the paths.
"""

import concurrent.futures
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "orthanc"))
from archive import Archive, copies, make_phantom  # noqa: E402

COUNT = int(os.environ.get("QUORVEL_BENCH_COUNT", "500"))
ROUNDS = int(os.environ.get("QUORVEL_BENCH_ROUNDS", "3"))
SIZE = os.environ.get("QUORVEL_BENCH_SIZE", "1760x2140")
SENDERS = 4


def store(archive, paths, way):
    groups = [paths[i::SENDERS] for i in range(SENDERS)]

    def send(group):
        if way == "dicom":
            archive.send_dicom(group, "storescu")
        else:
            for path in group:
                archive.store(path)

    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(SENDERS) as pool:
        list(pool.map(send, groups))
    return time.monotonic() - start


def main():
    settings = {}
    if os.environ.get("QUORVEL_BENCH_THREADS"):
        settings["Threads"] = int(os.environ["QUORVEL_BENCH_THREADS"])
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-orthanc-") as folder:
        # A radiograph's size: 1760 x 2140, 12 bits, uncompressed (7.5 MB).
        source = make_phantom(os.path.join(folder, "dx.dcm"), "DX", size=SIZE, seed=7)
        paths = copies(source, folder, COUNT)
        times = {}
        throughput = []
        threads = None
        for _ in range(ROUNDS):
            for way in ("dicom", "rest"):
                for plugin in (False, True):
                    with Archive(settings, plugin=plugin) as archive:
                        start = time.monotonic()
                        elapsed = store(archive, paths, way)
                        times.setdefault((way, plugin), []).append(elapsed)
                        if plugin:
                            status = archive.wait_idle(expected_done=COUNT, timeout=3600)
                            assert status["done"] == COUNT and status["failed"] == 0, status
                            throughput.append(COUNT / (time.monotonic() - start))
                            # Each image once: one presentation state each.
                            sources = list(archive.plugin_outputs().values())
                            assert len(sources) == COUNT and len(set(sources)) == COUNT, len(sources)
                            threads = status["threads"]
        cores = len(os.sched_getaffinity(0))
        print(f"{COUNT} images of {SIZE} (12-bit DX, uncompressed) from {SENDERS} senders, "
              f"median of {ROUNDS}, {cores} cores, plugin threads {threads}")
        worst = 0.0
        for way in ("dicom", "rest"):
            off = statistics.median(times[(way, False)])
            on = statistics.median(times[(way, True)])
            slower = 100.0 * (on - off) / off
            worst = max(worst, slower)
            print(f"  store over {way:5}: plugin off {off:6.2f} s ({COUNT / off:6.1f}/s), "
                  f"on {on:6.2f} s ({COUNT / on:6.1f}/s): {slower:+.1f} %")
        print(f"  processed: {statistics.median(throughput):.1f} images/s with {threads} thread(s)")
        if worst > 5.0:
            print(f"FAIL: storing is {worst:.1f} % slower with the plugin (at most 5 %)")
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main())
