"""Builds the Python package quorvel (python/quorvel) with setuptools.

The extension quorvel._core is compiled from python/_core.cpp, the core's
own sources in src/ (every .cpp there, so a new core file is picked up; the
shared library's and the Windows module's own files are left out) and the
tool's decoder-free host code (TOOL_SOURCES: its report writer, input walk,
output commit and the worker's client; they need nlohmann-json's headers,
Debian: nlohmann-json3-dev), with the flags every computing target gets.

The extension decodes no file: the tool's worker executable, quorvel-worker
(with the DICOM module it loads, quorvel-dicom.so), does; both are built here
with CMake (cmake and the tool's libraries, see scripts/deps.sh) and shipped
in the package beside the extension, where the client looks for the worker
first. QUORVEL_WORKER, when set at build time, names a built worker (with
quorvel-dicom.so beside it) to ship instead. The version is the one in CMakeLists.txt,
and the public header is made from include/quorvel.h.in with it, as CMake's
configure_file makes it.

    pip install --no-build-isolation .
    python3 -m build --no-isolation
"""
import os
import pathlib
import platform
import re
import shutil
import struct
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent

# Compiled only into the shared library (its translation unit, the Windows
# module frame), not into the core that the extension links.
NOT_CORE = {"boundary/library_entry.cpp", "boundary/module_frame.cpp", "boundary/quorvel_app.cpp"}


# The tool's own host code that the extension shares: the report writer (so
# that Python's reports are the tool's bytes), the input walk, the output
# commit, the format sniffing and the worker's client. Nothing here decodes an
# image.
TOOL_SOURCES = ["tools/cli/report.cpp", "tools/cli/json_text.cpp", "tools/cli/inputs.cpp", "tools/cli/outputs.cpp", "tools/cli/borders.cpp",
                "tools/cli/corrections.cpp", "tools/cli/overlay_layout.cpp", "tools/io/formats.cpp",
                "tools/worker/protocol.cpp", "tools/worker/client.cpp"]
# The worker and the DICOM module it loads from beside itself.
WORKER = "quorvel-worker"
WORKER_FILES = (WORKER, "quorvel-dicom.so")


def version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*Quorvel\s+VERSION\s+([0-9]+(?:\.[0-9]+){0,3})", text)
    if not found:
        raise RuntimeError("CMakeLists.txt has no project(Quorvel VERSION x.y.z.w ...)")
    return found.group(1)


def configured_header(directory):
    """include/quorvel.h.in with its @VARIABLE@s filled in, written to directory."""
    parts = version().split(".") + [""] * 3
    values = {"PROJECT_VERSION": version(), "PROJECT_VERSION_MAJOR": parts[0], "PROJECT_VERSION_MINOR": parts[1],
              "PROJECT_VERSION_PATCH": parts[2], "PROJECT_VERSION_TWEAK": parts[3]}
    template = (ROOT / "include" / "quorvel.h.in").read_text(encoding="utf-8")

    def fill(match):
        if match.group(1) not in values:
            raise RuntimeError(f"include/quorvel.h.in: no value for @{match.group(1)}@")
        return values[match.group(1)]

    header = pathlib.Path(directory) / "quorvel.h"
    header.parent.mkdir(parents=True, exist_ok=True)
    text = re.sub(r"@([A-Za-z_][A-Za-z0-9_]*)@", fill, template)
    if not header.exists() or header.read_text(encoding="utf-8") != text:
        header.write_text(text, encoding="utf-8")
    return str(header.parent)


def build_worker(build_temp, destination):
    """The tool's worker executable and its DICOM module, built by CMake into
    build_temp and copied to destination."""
    given = os.environ.get("QUORVEL_WORKER")
    if given:
        built = pathlib.Path(given)
    else:
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("building quorvel needs cmake for its worker (Debian: cmake), or QUORVEL_WORKER "
                               "naming a built quorvel-worker")
        tree = pathlib.Path(build_temp) / "worker"
        flags = ["-DCMAKE_BUILD_TYPE=Release", "-DQUORVEL_BUILD_TESTS=OFF", "-DQUORVEL_BUILD_PYTHON=OFF",
                 "-DQUORVEL_BUILD_BENCHMARKS=OFF", "-DQUORVEL_BUILD_FUZZERS=OFF", "-DQUORVEL_BUILD_ORTHANC=OFF",
                 "-DQUORVEL_INSTALL=OFF",
                 "-DQUORVEL_BUILD_TOOLS=ON"]
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(tree), *flags], check=True)
        jobs = str(min(4, os.cpu_count() or 1))
        subprocess.run([cmake, "--build", str(tree), "--target", "quorvel_worker", "quorvel_dicom_module", "-j",
                        jobs], check=True)
        built = tree / "tools" / WORKER
    for name in WORKER_FILES:
        target = pathlib.Path(destination) / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built.parent / name, target)
        os.chmod(target, 0o755)


class BuildExtension(build_ext):
    """build_ext that first makes the configured public header, and then the
    worker beside the extension."""

    def build_extensions(self):
        include = configured_header(pathlib.Path(self.build_temp) / "include")
        for extension in self.extensions:
            extension.include_dirs.insert(0, include)
        super().build_extensions()
        build_worker(self.build_temp, pathlib.Path(self.build_lib) / "quorvel")
        if self.inplace:
            build_worker(self.build_temp, ROOT / "python" / "quorvel")


def core_sources():
    sources = sorted(p.relative_to(ROOT).as_posix() for p in (ROOT / "src").rglob("*.cpp")
                     if p.relative_to(ROOT / "src").as_posix() not in NOT_CORE)
    if not sources:
        raise RuntimeError("no core sources found in src/")
    return sources


def compile_args():
    # A fused multiply-add or relaxed IEEE semantics would change results; on
    # 32-bit x86 the x87 unit's 80-bit intermediates would too.
    args = ["-std=c++17", "-ffp-contract=off", "-fno-fast-math", "-fvisibility=hidden"]
    machine = platform.machine().lower()
    if struct.calcsize("P") == 4 and re.fullmatch(r"i[3-6]86|x86|x86_64|amd64", machine):
        args += ["-msse2", "-mfpmath=sse"]
    return args


core = Extension(
    "quorvel._core",
    sources=["python/_core.cpp"] + core_sources() + TOOL_SOURCES,
    include_dirs=["src", "tools"],
    libraries=["dl"],
    define_macros=[("QUORVEL_STATIC", None), ("QUORVEL_BUILDING_LIBRARY", None)],
    extra_compile_args=compile_args(),
    language="c++",
)

setup(
    version=version(),
    packages=["quorvel"],
    package_dir={"": "python"},
    package_data={"quorvel": ["py.typed", "*.pyi"]},
    ext_modules=[core],
    cmdclass={"build_ext": BuildExtension},
    zip_safe=False,
)
