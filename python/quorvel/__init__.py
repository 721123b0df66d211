"""quorvel: the exposed field of digital radiographs.

Finds the rectangle bounded by the collimator blade shadows, to which an image
is then cropped, with the detector of the quorvel C library (built into this
package) and the command-line tool's rules for files.

    import numpy, pydicom, quorvel
    crop = quorvel.detect(numpy_image, bit_depth=12)              # a 2-D array
    crop = quorvel.detect_dicom("hip.dcm")                        # the tool's DICOM rules
    field = numpy_image[crop.slices]                              # rows top..bottom-1, columns left..right-1
    table = quorvel.detect_files(paths)                           # a pandas DataFrame, one row per file

Functions: detect (arrays), detect_dicom (DICOM datasets and files), read_image
and read_dicom (a file's samples, bit depth and polarity), add_shutter (a
rectangular Display Shutter in a dataset), detect_files (batches, locally or on
a Dask cluster), auto_crop (the C call, unchanged). Results are Crop objects.
"""
from __future__ import annotations

from typing import Any, Literal, Optional, Tuple, Union, overload

from . import _core
from ._batch import COLUMNS, detect_file, detect_files
from ._detect import MIN_USABLE_SIZE, Crop, Found, Trace, detect
from ._images import Image, ImageError, add_shutter, looks_like_dicom, read_dicom, read_image, shutter_edges

__version__: str = _core.__version__
auto_crop = _core.auto_crop

__all__ = ["COLUMNS", "Crop", "Found", "Image", "ImageError", "MIN_USABLE_SIZE", "Trace", "__version__",
           "add_shutter", "auto_crop", "detect", "detect_dicom", "detect_file", "detect_files",
           "looks_like_dicom", "read_dicom", "read_image", "shutter_edges"]


@overload
def detect_dicom(dataset_or_path: Any, frame: Optional[int] = ..., *, bit_depth: Optional[int] = ...,
                 polarity: str = ..., trace: Literal[False] = ...) -> Crop: ...
@overload
def detect_dicom(dataset_or_path: Any, frame: Optional[int] = ..., *, bit_depth: Optional[int] = ...,
                 polarity: str = ..., trace: Literal[True]) -> Tuple[Crop, Trace]: ...


def detect_dicom(dataset_or_path: Any, frame: Optional[int] = None, *, bit_depth: Optional[int] = None,
                 polarity: str = "auto", trace: bool = False) -> Union[Crop, Tuple[Crop, Trace]]:
    """The exposed field of a DICOM image, in the dataset's pixels, exactly as
    `quorvel crop` finds it.

    dataset_or_path: a pydicom Dataset or a file's path. Compressed transfer
        syntaxes need a pydicom pixel data plugin (python3-gdcm decodes every
        one the tool does); uncompressed data is read from its bytes.
    frame: from 0; a file with several frames needs it, as the tool's --frame.
    bit_depth: instead of Bits Stored (1 to 16), as --bit-depth.
    polarity: "auto" (default) decides as the tool does: Pixel Intensity
        Relationship Sign +1 is exposure and -1 display; without it,
        MONOCHROME1 is exposure and MONOCHROME2 display. "exposure" or
        "display" overrides the file.
    Only the Bits Stored bits ending at High Bit count, and signed samples
    (Pixel Representation 1) move up by 2^(Bits Stored - 1). Raises
    ImageError (a ValueError) with the tool's reason for an image it refuses,
    and whatever detect() raises.

    >>> crop = quorvel.detect_dicom("wg04_rg2_cr_hip.dcm")   # doctest: +SKIP
    >>> crop.left, crop.right, crop.top, crop.bottom          # doctest: +SKIP
    (186, 1398, 60, 2080)
    """
    if polarity not in ("auto", "exposure", "display"):
        raise ValueError(f"polarity must be one of 'auto', 'exposure', 'display', not {polarity!r}")
    image = read_dicom(dataset_or_path, frame)
    chosen = image.polarity if polarity == "auto" else polarity
    depth = image.bit_depth if bit_depth is None else bit_depth
    return detect(image.samples, bit_depth=depth, polarity=chosen, trace=trace)  # type: ignore[call-overload]
