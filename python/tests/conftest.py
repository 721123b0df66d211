"""Shared fixtures of the quorvel package tests: the C library through ctypes
(QUORVEL_LIBRARY), the command-line tool (QUORVEL_TOOL), the real radiographs,
synthetic field images and DICOM files made with pydicom.

Tests that need one of them skip themselves where it is absent.
"""
import ctypes
import glob
import json
import os
import pathlib
import subprocess

import numpy
import pytest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent.parent
RADIOGRAPHS = pathlib.Path(os.environ.get("QUORVEL_RADIOGRAPHS", REPO.parent / "shared/data/radiographs"))


def pytest_configure(config):
    config.addinivalue_line("markers", "cluster: runs worker processes on a local Dask cluster")
    config.addinivalue_line("markers", "install: builds and installs the package with pip and build")


def field_image(width, height, field, dark, bright, dtype=numpy.uint16):
    """A dark margin around a bright rectangle: columns field[0]..field[1]-1,
    rows field[2]..field[3]-1 (left, right, top, bottom)."""
    left, right, top, bottom = field
    image = numpy.full((height, width), dark, dtype)
    image[top:bottom, left:right] = bright
    return image


class Library:
    """AutoCropDect of the shared C library."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        i32p = ctypes.POINTER(ctypes.c_int32)
        self.lib.AutoCropDect.argtypes = [ctypes.POINTER(ctypes.c_uint16), ctypes.c_int32, ctypes.c_int32,
                                          i32p, i32p, i32p, i32p, ctypes.c_int32]
        self.lib.AutoCropDect.restype = None

    def __call__(self, samples, bit_depth):
        """(left, right, top, bottom) for a 2-D array of samples already as
        the library takes them (uint16 that grow with exposure)."""
        samples = numpy.ascontiguousarray(samples, dtype=numpy.uint16)
        height, width = samples.shape
        out = [ctypes.c_int32() for _ in range(4)]
        self.lib.AutoCropDect(samples.ctypes.data_as(ctypes.POINTER(ctypes.c_uint16)), width, height,
                              *[ctypes.byref(o) for o in out], bit_depth)
        return tuple(o.value for o in out)


@pytest.fixture(scope="session")
def library():
    path = os.environ.get("QUORVEL_LIBRARY")
    if not path:
        pytest.skip("QUORVEL_LIBRARY is not set")
    return Library(path)


class Tool:
    def __init__(self, path):
        self.path = path

    def crop(self, *args, check=True):
        """The json report lines of `quorvel crop --format json ARGS`."""
        run = subprocess.run([self.path, "crop", "--format", "json", *map(str, args)], capture_output=True,
                             text=True)
        if check and run.returncode not in (0, 1):
            raise AssertionError(f"quorvel crop failed: {run.stderr}")
        return [json.loads(line) for line in run.stdout.splitlines()]

    def library_crop(self, *args, check=True):
        """The same with --open-sides inset: the library's own rectangle, which
        detect() and detect_dicom() return (the tool's default moves the borders
        no line settled to the image edge)."""
        return self.crop("--open-sides", "inset", *args, check=check)


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("QUORVEL_TOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("QUORVEL_TOOL is not set")
    return Tool(path)


def real_dicoms():
    return sorted(glob.glob(str(RADIOGRAPHS / "*.orig.dcm")))


@pytest.fixture(scope="session")
def radiographs():
    if not real_dicoms():
        pytest.skip(f"no real radiographs in {RADIOGRAPHS}")
    return RADIOGRAPHS


def write_dicom(path, frames, bits_stored=None, high_bit=None, signed=False, photometric="MONOCHROME1",
                sign=None, bits_allocated=None, big_endian=False):
    """A Secondary Capture DICOM file of the given frames (a list of 2-D
    arrays of stored words: uint8/uint16, or int8/int16 for signed ones),
    explicit VR little endian (or big endian), written by pydicom."""
    pytest.importorskip("pydicom")
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRBigEndian, ExplicitVRLittleEndian, generate_uid

    frames = [numpy.asarray(f) for f in frames]
    allocated = bits_allocated or frames[0].dtype.itemsize * 8
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRBigEndian if big_endian else ExplicitVRLittleEndian
    ds = FileDataset(str(path), {}, file_meta=meta, preamble=b"\0" * 128)
    ds.is_little_endian, ds.is_implicit_VR = not big_endian, False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
    ds.Modality = "OT"
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = photometric
    ds.Rows, ds.Columns = frames[0].shape
    ds.BitsAllocated = allocated
    ds.BitsStored = bits_stored or allocated
    ds.HighBit = high_bit if high_bit is not None else ds.BitsStored - 1
    ds.PixelRepresentation = 1 if signed else 0
    if len(frames) > 1:
        ds.NumberOfFrames = len(frames)
    if sign is not None:
        ds.PixelIntensityRelationship = "LIN"
        ds.PixelIntensityRelationshipSign = sign
    dtype = numpy.dtype((">" if big_endian else "<") + ("i" if signed else "u") + str(allocated // 8))
    ds.PixelData = b"".join(f.astype(dtype).tobytes() for f in frames)
    ds.save_as(str(path), write_like_original=False)
    return path
