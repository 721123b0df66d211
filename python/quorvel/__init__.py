"""quorvel: the exposed field of digital radiographs.

Finds the rectangle bounded by the collimator blade shadows, to which an image
is then cropped, with the detector of the quorvel C library (built into this
package) and the command-line tool's rules for files.

    import numpy, pydicom, quorvel
    crop = quorvel.detect(numpy_image, bit_depth=12)              # a 2-D array
    crop = quorvel.detect_dicom("hip.dcm")                        # the tool's DICOM rules
    field = numpy_image[crop.slices]                              # rows top..bottom-1, columns left..right-1
    table = quorvel.detect_files(paths)                           # a pandas DataFrame, one row per file

Functions: detect (arrays, in this process), detect_dicom (DICOM datasets and
files), read_image and read_dicom (a file's samples, bit depth and polarity),
presentation_state, cropped and add_shutter (the tool's DICOM outputs for a
dataset), detect_files (batches, locally or on a Dask cluster), auto_crop (the
C call, unchanged); `python3 -m quorvel crop` is the tool's crop command.
Results are Crop objects. Files and datasets are decoded only by the tool's
contained worker (quorvel-worker, shipped beside the extension), one process
per file under the tool's limits: a hostile file raises ImageError with the
tool's reason and never harms this interpreter.
"""
from __future__ import annotations

from typing import Any, Literal, Optional, Tuple, Union, overload

from . import _core, _images
from ._batch import COLUMNS, detect_file, detect_files
from ._cli import main
from ._detect import MIN_USABLE_SIZE, Crop, Found, Trace, _polarity, detect
from ._images import (MAX_MEMORY, MAX_PIXELS, MAX_SECONDS, Image, ImageError, add_shutter, cropped, dataset_bytes,
                      looks_like_dicom, presentation_state, read_dicom, read_image, shutter_edges)

__version__: str = _core.__version__
auto_crop = _core.auto_crop

__all__ = ["COLUMNS", "Crop", "Found", "Image", "ImageError", "MAX_MEMORY", "MAX_PIXELS", "MAX_SECONDS",
           "MIN_USABLE_SIZE", "Trace", "__version__", "add_shutter", "auto_crop", "cropped", "dataset_bytes",
           "detect", "detect_dicom", "detect_file", "detect_files", "looks_like_dicom", "main",
           "presentation_state", "read_dicom", "read_image", "shutter_edges"]


@overload
def detect_dicom(dataset_or_path: Any, frame: Optional[int] = ..., *, bit_depth: Optional[int] = ...,
                 polarity: str = ..., trace: Literal[False] = ..., max_pixels: int = ..., max_memory: int = ...,
                 max_seconds: int = ...) -> Crop: ...
@overload
def detect_dicom(dataset_or_path: Any, frame: Optional[int] = ..., *, bit_depth: Optional[int] = ...,
                 polarity: str = ..., trace: Literal[True], max_pixels: int = ..., max_memory: int = ...,
                 max_seconds: int = ...) -> Tuple[Crop, Trace]: ...


def detect_dicom(dataset_or_path: Any, frame: Optional[int] = None, *, bit_depth: Optional[int] = None,
                 polarity: str = "auto", trace: bool = False, max_pixels: int = MAX_PIXELS,
                 max_memory: int = MAX_MEMORY, max_seconds: int = MAX_SECONDS) -> Union[Crop, Tuple[Crop, Trace]]:
    """The exposed field of a DICOM image, in the dataset's pixels, exactly as
    `quorvel crop` finds it: read, checked and detected by the tool itself in
    its contained worker, so that a hostile file fails only its own worker.

    dataset_or_path: a pydicom Dataset (written to bytes for the worker) or a
        file's path. Every transfer syntax the tool reads is read.
    frame: from 0; a file with several frames needs it, as the tool's --frame.
    bit_depth: instead of Bits Stored (1 to 16), as --bit-depth.
    polarity: "auto" (default) decides as the tool does: Pixel Intensity
        Relationship Sign +1 is exposure and -1 display; without it,
        MONOCHROME1 is exposure and MONOCHROME2 display. "exposure" or
        "display" overrides the file.
    max_pixels, max_memory (MiB), max_seconds: the tool's limits (--max-pixels,
        --max-memory, --max-seconds) with its defaults; a file beyond them is
        refused before it is decoded, a decoder past max_seconds stopped.
    Raises ImageError (a ValueError) with the tool's reason for a file it
    refuses (not DICOM, hostile, broken, beyond the limits, no usable
    rectangle).

    >>> crop = quorvel.detect_dicom("wg04_rg2_cr_hip.dcm")   # doctest: +SKIP
    >>> crop.left, crop.right, crop.top, crop.bottom          # doctest: +SKIP
    (186, 1398, 60, 2080)
    """
    _polarity(polarity, ("auto", "exposure", "display"))
    # The library's own rectangle: borders no line settled stay at the inset.
    answer = _images.run("detect", dataset_or_path, frame=frame, bit_depth=bit_depth, polarity=polarity, open_sides="inset",
                         trace=bool(trace), max_pixels=max_pixels, max_memory=max_memory, max_seconds=max_seconds)
    image = answer["image"]
    if image["format"] != "DICOM":
        raise ImageError(f"not a DICOM file (a {image['format']} image)")
    left, top, right, bottom = answer["box"]
    crop = Crop(left=left, right=right, top=top, bottom=bottom, found=Found(*answer["found"]),
                image_size=(image["width"], image["height"]))
    return (crop, answer["trace"]) if trace else crop
