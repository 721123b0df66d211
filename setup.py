"""Builds the Python package quorvel (python/quorvel) with setuptools.

The extension quorvel._core is compiled from python/_core.cpp, the core's
own sources in src/ (every .cpp there, so a new core file is picked up; the
shared library's and the Windows module's own files are left out) and the
tool's report writer (TOOL_SOURCES; it needs nlohmann-json's headers, Debian:
nlohmann-json3-dev), with the flags every computing target gets. The version is the one in CMakeLists.txt,
and the public header is made from include/quorvel.h.in with it, as CMake's
configure_file makes it.

    pip install --no-build-isolation .
    python3 -m build --no-isolation
"""
import pathlib
import platform
import re
import struct

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent

# Compiled only into the shared library (its translation unit, the Windows
# module frame), not into the core that the extension links.
NOT_CORE = {"boundary/library_entry.cpp", "boundary/module_frame.cpp", "boundary/quorvel_app.cpp"}


# The tool's own code that the extension shares: the report writer, so that
# Python's reports are the tool's bytes. Nothing here decodes an image.
TOOL_SOURCES = ["tools/cli/report.cpp", "tools/cli/json_text.cpp", "tools/cli/borders.cpp"]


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


class BuildExtension(build_ext):
    """build_ext that first makes the configured public header."""

    def build_extensions(self):
        include = configured_header(pathlib.Path(self.build_temp) / "include")
        for extension in self.extensions:
            extension.include_dirs.insert(0, include)
        super().build_extensions()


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
