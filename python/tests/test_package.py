"""The package as users meet it: version, signatures, documentation, type
information, and building and installing it with pip and build from the
repository's sources."""
import inspect
import json
import os
import pathlib
import pydoc
import re
import shutil
import subprocess
import sys
import zipfile

import numpy
import pytest

import quorvel
from conftest import REPO, field_image


def cmake_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(Quorvel VERSION ([0-9.]+)", text).group(1)


def test_version_is_the_librarys():
    assert quorvel.__version__ == cmake_version()


def public_functions():
    return [getattr(quorvel, name) for name in quorvel.__all__
            if inspect.isfunction(getattr(quorvel, name)) or inspect.isbuiltin(getattr(quorvel, name))]


@pytest.mark.parametrize("function", public_functions(), ids=lambda f: f.__name__)
def test_every_public_function_has_a_signature_and_a_docstring(function):
    assert inspect.signature(function).parameters
    assert function.__doc__ and len(function.__doc__.strip().splitlines()) >= 3


def test_detect_signature_is_the_documented_one():
    parameters = inspect.signature(quorvel.detect).parameters
    assert list(parameters) == ["image", "bit_depth", "polarity", "trace"]
    assert parameters["bit_depth"].kind is inspect.Parameter.KEYWORD_ONLY
    assert (parameters["bit_depth"].default, parameters["polarity"].default) == (None, "exposure")


def test_help_shows_an_example():
    text = pydoc.render_doc(quorvel, renderer=pydoc.plaintext)
    assert "quorvel.detect(" in text and "crop.slices" in text and "detect_files(" in text


def test_the_docstring_example_holds():
    image = numpy.full((800, 1000), 3000, numpy.uint16)
    image[150:630, 200:800] = 50000
    assert repr(quorvel.detect(image)) in quorvel.detect.__doc__


def test_type_information_ships_with_the_package():
    package = pathlib.Path(quorvel.__file__).parent
    assert (package / "py.typed").is_file()
    stub = (package / "_core.pyi").read_text()
    assert "def detect(" in stub and "def auto_crop(" in stub


def test_auto_crop_keeps_its_tuple():
    image = field_image(1000, 800, (200, 800, 150, 630), 3000, 50000)
    crop = quorvel.detect(image)
    assert quorvel.auto_crop(image) == (crop.left, crop.right, crop.top, crop.bottom)


def package_sources(destination):
    """The files a build from the repository reads, copied so that building
    leaves the source tree as it was."""
    destination.mkdir()
    for name in ("setup.py", "pyproject.toml", "MANIFEST.in", "CMakeLists.txt"):
        shutil.copy(REPO / name, destination / name)
    for folder in ("include", "src", "tools", "cmake"):
        shutil.copytree(REPO / folder, destination / folder)
    (destination / "python").mkdir()
    shutil.copy(REPO / "python/_core.cpp", destination / "python/_core.cpp")
    shutil.copytree(REPO / "python/quorvel", destination / "python/quorvel",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    return destination


# A noisy scene whose trace carries doubles (scores, vote, magnitude): a build
# with other compiler flags that changed one rounding would show it there.
SCENE = """
import numpy
rng = numpy.random.default_rng(5)
image = 3000 + 800 * rng.standard_normal((640, 720))
image[100:560, 140:610] += 30000 + 6000 * numpy.sin(numpy.arange(470) / 23.0)
image = numpy.clip(image, 0, 65535).astype(numpy.uint16)
"""

CHECK = SCENE + """
import json, sys, quorvel
crop, trace = quorvel.detect(image, trace=True)
try:
    quorvel.detect_dicom(sys.argv[1])
    refusal = None
except quorvel.ImageError as error:
    refusal = str(error)
print(json.dumps([quorvel.__file__, quorvel._core.worker_path(), quorvel.__version__,
                  [crop.left, crop.right, crop.top, crop.bottom], trace, refusal]))
"""

# A file that ends a decoder: the installed package must refuse it with the
# tool's words from the worker it ships.
HOSTILE = REPO / "tests" / "fixtures" / "dicom" / "jpeg-jfif-version.dcm"


def run_installed(target, python=sys.executable, env_path=True):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env.pop("QUORVEL_WORKER", None)
    env.pop("PYTHONPATH", None)
    if env_path:
        env["PYTHONPATH"] = str(target)
    out = subprocess.run([str(python), "-c", CHECK, str(HOSTILE)], env=env, cwd=target, capture_output=True,
                         text=True, check=True)
    where, worker, version, rect, trace, refusal = json.loads(out.stdout)
    assert where.startswith(str(target)) and worker.startswith(str(target))
    assert refusal == "corrupt JPEG stream (JFIF version other than 1)"
    assert version == cmake_version()
    scope = {}
    exec(SCENE, scope)
    crop, expected = quorvel.detect(scope["image"], trace=True)
    assert rect == [crop.left, crop.right, crop.top, crop.bottom]
    assert trace == json.loads(json.dumps(expected))
    assert any(step["outside_passed"] for p in trace["passes"] for step in p["steps"])


@pytest.mark.install
def test_pip_installs_the_package_from_the_sources(tmp_path):
    sources = package_sources(tmp_path / "sources")
    target = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
                    "--target", str(target), str(sources)], check=True, capture_output=True)
    assert (target / "quorvel" / "py.typed").is_file()
    run_installed(target)


@pytest.mark.install
def test_build_makes_a_wheel_from_its_source_distribution(tmp_path):
    sources = package_sources(tmp_path / "sources")
    subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--outdir", str(tmp_path / "dist"),
                    str(sources)], check=True, capture_output=True)
    [wheel] = (tmp_path / "dist").glob("quorvel-*.whl")
    assert wheel.name.startswith(f"quorvel-{cmake_version()}-")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        assert {"quorvel/py.typed", "quorvel/_core.pyi", "quorvel/quorvel-worker", "quorvel/__main__.py"} <= set(
            names)
    # Installed as a user would: a clean venv of this Debian's Python, with
    # its python3-* packages, and pip from the wheel alone.
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True,
                   capture_output=True)
    subprocess.run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-deps", str(wheel)], check=True,
                   capture_output=True)
    site = next((venv / "lib").glob("python3*/site-packages"))
    run_installed(site, venv / "bin" / "python", env_path=False)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD", "QUORVEL_WORKER")}
    crop = subprocess.run([str(venv / "bin" / "python"), "-m", "quorvel", "crop", "--format", "json", str(HOSTILE)],
                          capture_output=True, text=True, cwd=tmp_path, env=env)
    assert crop.returncode == 1 and json.loads(crop.stdout)["error"].startswith("corrupt JPEG stream")
