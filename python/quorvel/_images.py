"""Files and datasets, read and written by the command-line tool's own code in
its contained worker.

Nothing here decodes an image in this interpreter: a file's path, or a pydicom
Dataset written to bytes, goes to the tool's worker executable (see
quorvel._core.run), which runs the tool's DICOM checks, its readers, the
detector and its DICOM writers in a child process of its own, under the
tool's limits of pixels, memory and seconds. A hostile file ends only that
child; here it is an ImageError with the tool's reason.

read_image() returns the stored samples (never inverted) with the bit depth
and the polarity the file states, by the tool's rules (DICOM: Bits Stored bits
ending at High Bit, signed samples moved up by 2^(Bits Stored - 1), polarity
from Pixel Intensity Relationship Sign, else Photometric Interpretation; PNG,
PGM: display; TIFF: its photometric tag; raw: exposure). presentation_state(),
cropped() and add_shutter() are the tool's --shutter-out, --crop-out and
--shutter-in-image outputs for a dataset.
"""
from __future__ import annotations

import copy
import dataclasses
import io
import os
from typing import Any, Dict, Optional, Tuple, Union

import numpy

from . import _core
from ._detect import Crop, check_fits

PathLike = Union[str, "os.PathLike[str]"]

#: What a file's polarity rules may say the samples are.
EXPOSURE, DISPLAY = "exposure", "display"

#: The tool's defaults for the limits of a file's decoding: pixels, MiB of
#: memory, CPU seconds (--max-pixels, --max-memory, --max-seconds).
MAX_PIXELS = 64_000_000
MAX_MEMORY = 2048
MAX_SECONDS = 60


# Compared and hashed by identity: its samples are an array.
@dataclasses.dataclass(frozen=True, eq=False)
class Image:
    """Samples as stored in a file, with what the file says about them.

    samples: 2-D uint16 array (rows, columns), never inverted.
    bit_depth: significant bits, 1 to 16.
    polarity: "exposure" or "display", what the file states.
    polarity_source: why, as the tool's report says it ("MONOCHROME1",
        "Pixel Intensity Relationship Sign -1", "PNG", ...).
    format: "DICOM", "PNG", "TIFF", "PGM" or "raw".
    """

    samples: numpy.ndarray
    bit_depth: int
    polarity: str
    polarity_source: str
    format: str

    @property
    def width(self) -> int:
        return int(self.samples.shape[1])

    @property
    def height(self) -> int:
        return int(self.samples.shape[0])


class ImageError(ValueError):
    """A file or dataset that cannot be used, with the tool's reason as its
    message. ``stage`` says where it failed ("decoder", "detector", "DICOM
    writer", "" when the file was refused before any of them)."""

    def __init__(self, message: str, stage: str = "") -> None:
        super().__init__(message)
        self.stage = stage


def looks_like_dicom(head: bytes) -> bool:
    """True when the first bytes of a file look like DICOM, as the tool sniffs
    them: a Part 10 preamble with "DICM" at offset 128, or a bare dataset
    starting with a plausible group 0008 (or 0002) element."""
    return _core.looks_like_dicom(head)


def _pydicom() -> Any:
    try:
        import pydicom
    except ImportError as error:  # pragma: no cover - depends on the installation
        raise ImportError("DICOM datasets need pydicom (Debian: python3-pydicom)") from error
    return pydicom


def _is_dataset(source: Any) -> bool:
    try:
        from pydicom.dataset import Dataset
    except ImportError:  # pragma: no cover - depends on the installation
        return False
    return isinstance(source, Dataset)


_EXPLICIT_LE, _IMPLICIT_LE, _EXPLICIT_BE = "1.2.840.10008.1.2.1", "1.2.840.10008.1.2", "1.2.840.10008.1.2.2"


def dataset_bytes(dataset: Any) -> bytes:
    """The dataset as a DICOM Part 10 file, as the worker reads it: its own
    file meta header (or one made for it) with the transfer syntax its
    elements are encoded in. The dataset itself is not changed. Raises
    ImageError for a dataset pydicom cannot write (an element it cannot
    parse, say)."""
    try:
        return _dataset_bytes(dataset)
    except ImageError:
        raise
    except Exception as error:  # pydicom parses lazily: a broken element surfaces here
        raise ImageError(f"the dataset cannot be written as a DICOM file: {error}") from error


def _dataset_bytes(dataset: Any) -> bytes:
    pydicom = _pydicom()
    from pydicom.dataset import FileMetaDataset
    from pydicom.uid import UID

    out = copy.copy(dataset)
    meta = FileMetaDataset()
    for element in (getattr(dataset, "file_meta", None) or []):
        meta.add(element)
    syntax = meta.get("TransferSyntaxUID")
    if not syntax:
        if getattr(dataset, "is_implicit_VR", None):
            syntax = _IMPLICIT_LE
        else:
            syntax = _EXPLICIT_LE if getattr(dataset, "is_little_endian", True) is not False else _EXPLICIT_BE
        meta.TransferSyntaxUID = syntax
    syntax = UID(str(syntax))
    out.is_implicit_VR = syntax == _IMPLICIT_LE
    out.is_little_endian = syntax != _EXPLICIT_BE
    if "MediaStorageSOPClassUID" not in meta:
        meta.MediaStorageSOPClassUID = dataset.get("SOPClassUID") or "1.2.840.10008.5.1.4.1.1.7"
    if "MediaStorageSOPInstanceUID" not in meta:
        meta.MediaStorageSOPInstanceUID = dataset.get("SOPInstanceUID") or pydicom.uid.generate_uid()
    out.file_meta = meta
    out.preamble = b"\0" * 128
    buffer = io.BytesIO()
    pydicom.dcmwrite(buffer, out, write_like_original=False)
    return buffer.getvalue()


def _limits(max_pixels: int, max_memory: int, max_seconds: int) -> Dict[str, int]:
    return {"max_pixels": max_pixels, "max_memory": max_memory, "max_seconds": max_seconds}


def _source(source: Any) -> Dict[str, Any]:
    """The worker's input: a Dataset's bytes, or a path."""
    if _is_dataset(source):
        return {"data": dataset_bytes(source)}
    if isinstance(source, (bytes, bytearray, memoryview)):
        raise TypeError("give a path or a pydicom Dataset, not bytes")
    return {"path": os.fspath(source)}


def run(operation: str, source: Any, **request: Any) -> Dict[str, Any]:
    """One request to the worker for source (a path or a Dataset); raises
    ImageError with the tool's reason when the file fails."""
    answer = _core.run(operation, **_source(source), **request)
    if not answer["ok"]:
        raise ImageError(answer["error"], answer["stage"])
    return answer


def _image(answer: Dict[str, Any]) -> Image:
    image = answer["image"]
    # A copy of its own, writable, as an array read from a file would be.
    samples = numpy.frombuffer(image["samples"], numpy.uint16).reshape(image["height"], image["width"]).copy()
    return Image(samples, image["bit_depth"], image["polarity"], image["polarity_source"], image["format"])


def read_image(source: Any, frame: Optional[int] = None, raw_size: Optional[Tuple[int, int]] = None, *,
               max_pixels: int = MAX_PIXELS, max_memory: int = MAX_MEMORY, max_seconds: int = MAX_SECONDS) -> Image:
    """The samples of a radiograph, read by the tool in its contained worker.

    source: a file's path, recognised by content as the tool does (DICOM, a
        bare dataset without the Part 10 preamble too unless raw_size is
        given; PNG, TIFF, PGM; with raw_size=(width, height) any other file as
        raw little-endian 16-bit samples of that size), or a pydicom Dataset.
    frame: from 0; a file with several frames needs it (other formats have
        frame 0 only, TIFF pages count as frames).
    max_pixels, max_memory (MiB), max_seconds: the tool's limits, with its
        defaults; a file beyond them is refused before it is decoded.
    Raises ImageError (a ValueError) with the tool's reason for a file it
    refuses, a hostile or broken one included.
    """
    return _image(run("read", source, frame=frame, raw_size=raw_size,
                      **_limits(max_pixels, max_memory, max_seconds)))


def read_dicom(dataset_or_path: Any, frame: Optional[int] = None, *, max_pixels: int = MAX_PIXELS,
               max_memory: int = MAX_MEMORY, max_seconds: int = MAX_SECONDS) -> Image:
    """The samples of one frame of a DICOM image, by the tool's rules: as
    read_image, for a pydicom Dataset or the path of a DICOM file (Part 10 or
    a bare dataset); any other file is refused."""
    image = read_image(dataset_or_path, frame, max_pixels=max_pixels, max_memory=max_memory,
                       max_seconds=max_seconds)
    if image.format != "DICOM":
        raise ImageError(f"not a DICOM file (a {image.format} image)")
    return image


# ---- DICOM outputs -------------------------------------------------------------

def shutter_edges(crop: Crop, width: int, height: int) -> Tuple[int, int, int, int]:
    """The shutter edges in the standard's 1-based numbering, clipped to the
    image: left vertical = left + 1 (the first column inside the field), right
    vertical = right (the last column inside), upper horizontal = top + 1,
    lower horizontal = bottom."""
    def clip(v: int, size: int) -> int:
        return min(max(v, 0), size)
    return (clip(crop.left, width) + 1, clip(crop.right, width), clip(crop.top, height) + 1,
            clip(crop.bottom, height))


def _image_size(source: Any, limits: Dict[str, int]) -> Tuple[int, int]:
    if _is_dataset(source):
        try:
            return int(source.Columns), int(source.Rows)
        except (AttributeError, TypeError, ValueError) as error:
            raise ImageError("the dataset holds no image (no Rows and Columns)") from error
    image = read_image(source, **limits)
    return image.width, image.height


def _derivation(crop: Crop) -> Optional[str]:
    # A rectangle the detector found gets the tool's own words; one made by
    # hand says so, as the tool's corrections do.
    if crop.image_size is not None:
        return None
    return (f"Cropped by quorvel {_core.__version__} to the exposed field set by hand: columns {crop.left} to "
            f"{crop.right - 1} and rows {crop.top} to {crop.bottom - 1} (0-based) of the source image")


def _dicom_output(source: Any, crop: Crop, kind: str, limits: Dict[str, int]) -> Any:
    if not isinstance(crop, Crop):
        raise TypeError(f"crop must be a quorvel.Crop, not {type(crop).__name__}")
    pydicom = _pydicom()
    width, height = _image_size(source, limits)
    check_fits(crop, width, height)
    answer = run("write_dicom", source, box=(crop.left, crop.top, crop.right, crop.bottom),
                 derivation=_derivation(crop), outputs=[(kind, None)], **limits)
    written = pydicom.dcmread(io.BytesIO(answer["outputs"][0]["bytes"]))
    _keep_unknown(written)
    # The tool's notes on the source (values it left out as invalid) travel
    # with the dataset.
    written.quorvel_notes = list(answer["notes"])
    return written


def _keep_unknown(dataset: Any) -> None:
    """Keeps the elements the tool wrote as UN (Unknown) as UN: pydicom would
    give a private one its own dictionary's VR, and save_as would then write
    a VR the checkers do not expect for it."""
    from pydicom.dataelem import DataElement, RawDataElement

    for tag in list(dataset.keys()):
        raw = dataset._dict[tag]
        if isinstance(raw, RawDataElement):
            if raw.VR == "UN":
                dataset._dict[tag] = DataElement(tag, "UN", raw.value, is_undefined_length=raw.length == 0xFFFFFFFF)
                continue
            if raw.VR != "SQ":
                continue
        element = dataset[tag]
        if element.VR == "SQ":
            for item in element.value:
                _keep_unknown(item)


def presentation_state(dataset: Any, crop: Crop, *, max_pixels: int = MAX_PIXELS, max_memory: int = MAX_MEMORY,
                       max_seconds: int = MAX_SECONDS) -> Any:
    """The Grayscale Softcopy Presentation State the tool writes for
    --shutter-out: the rectangle as a rectangular Display Shutter over the
    image, referring to it, with its patient, study and series, as a new
    pydicom FileDataset with its file meta header (``save_as`` gives a valid
    Part 10 file).

    dataset: a pydicom Dataset or a DICOM file's path. crop: a Crop found in
    that image (one found in an image of another size is refused), or made by
    hand inside it. The tool's notes on the source (invalid values it left
    out) are in the result's ``quorvel_notes``. Raises ImageError with the
    tool's reason for a dataset it refuses, ValueError for a crop that does
    not fit.
    """
    return _dicom_output(dataset, crop, "shutter_state", _limits(max_pixels, max_memory, max_seconds))


def cropped(dataset: Any, crop: Crop, *, max_pixels: int = MAX_PIXELS, max_memory: int = MAX_MEMORY,
            max_seconds: int = MAX_SECONDS) -> Any:
    """The cropped image the tool writes for --crop-out: a new derived
    instance of the rectangle's pixels, with its Derivation Description and
    source reference, as a pydicom FileDataset with its file meta header.
    Arguments and errors as presentation_state."""
    return _dicom_output(dataset, crop, "crop", _limits(max_pixels, max_memory, max_seconds))


def add_shutter(dataset: Any, crop: Crop, *, new_instance: bool = True, max_pixels: int = MAX_PIXELS,
                max_memory: int = MAX_MEMORY, max_seconds: int = MAX_SECONDS) -> None:
    """Make a pydicom Dataset the tool's --shutter-in-image copy of itself:
    a rectangular Display Shutter for crop in its own dataset, pixel data
    unchanged, as a new instance (new SOP Instance UID, the file meta header
    the tool writes, its writer's identity). new_instance=False keeps the SOP
    Instance UID. Arguments and errors as presentation_state; the dataset is
    changed only when the tool's copy was written.
    """
    if not _is_dataset(dataset):
        raise TypeError(f"dataset must be a pydicom Dataset, not {type(dataset).__name__}")
    written = _dicom_output(dataset, crop, "shutter_in_image", _limits(max_pixels, max_memory, max_seconds))
    uid = dataset.get("SOPInstanceUID")
    dataset.clear()
    dataset.update(written)
    dataset.file_meta = written.file_meta
    dataset.preamble = written.preamble
    dataset.is_little_endian, dataset.is_implicit_VR = written.is_little_endian, written.is_implicit_VR
    if not new_instance and uid:
        dataset.SOPInstanceUID = uid
        dataset.file_meta.MediaStorageSOPInstanceUID = uid
