"""The crop rectangle and detect(): the detector on any 2-D integer array.

The sample rules are the command-line tool's: uint16 samples go to the detector
as they are, uint8 ones widened, signed ones moved up by 2^(bits - 1), and a
display rendition is inverted within the bit depth. The conversion and the
detection run in the compiled module with the interpreter lock released.
"""
from __future__ import annotations

import dataclasses
from typing import Any, Dict, Literal, NamedTuple, Optional, Tuple, Union, overload

from . import _core

Polarity = Literal["exposure", "display"]
POLARITIES: Tuple[str, ...] = ("exposure", "display")

#: The smallest width and height that can give a usable rectangle.
MIN_USABLE_SIZE: int = _core.MIN_USABLE_SIZE


class Found(NamedTuple):
    """Which borders a detected blade edge settled (True) and which stayed at
    the default inset, 60 pixels inside the image's edge (False)."""

    left: bool
    top: bool
    right: bool
    bottom: bool


@dataclasses.dataclass(frozen=True)
class Crop:
    """The exposed field: keep columns left..right-1 and rows top..bottom-1.

    Coordinates are in the image's own pixels and always even (the detector
    works at half scale). ``image[crop.slices]`` is the cropped image;
    ``found`` says which borders came from a detected line. Made positionally
    as Crop(left, right, top, bottom, found), the order of auto_crop's tuple
    and of the C call's outputs. ``image_size`` is the (width, height) of the
    image the rectangle was found in (None for one made by hand): the DICOM
    outputs refuse a rectangle found in an image of another size, rather
    than clipping it to fit. It takes no part in comparisons.
    """

    left: int
    right: int
    top: int
    bottom: int
    found: Found = Found(False, False, False, False)
    image_size: Optional[Tuple[int, int]] = dataclasses.field(default=None, compare=False)

    @property
    def width(self) -> int:
        """Columns kept: right - left."""
        return self.right - self.left

    @property
    def height(self) -> int:
        """Rows kept: bottom - top."""
        return self.bottom - self.top

    @property
    def slices(self) -> Tuple[slice, slice]:
        """(rows, columns) for indexing a numpy array: image[crop.slices]."""
        return (slice(self.top, self.bottom), slice(self.left, self.right))

    def __repr__(self) -> str:
        found = ", ".join(side for side in Found._fields if getattr(self.found, side)) or "none"
        return (f"Crop(left={self.left}, right={self.right}, top={self.top}, bottom={self.bottom}; "
                f"{self.width} x {self.height}; found: {found})")


Trace = Dict[str, Any]


def _polarity(polarity: str, allowed: Tuple[str, ...] = POLARITIES) -> str:
    if polarity not in allowed:
        raise ValueError(f"polarity must be one of {', '.join(map(repr, allowed))}, not {polarity!r}")
    return polarity


@overload
def detect(image: Any, *, bit_depth: Optional[int] = ..., polarity: Polarity = ...,
           trace: Literal[False] = ...) -> Crop: ...
@overload
def detect(image: Any, *, bit_depth: Optional[int] = ..., polarity: Polarity = ...,
           trace: Literal[True]) -> Tuple[Crop, Trace]: ...


def detect(image: Any, *, bit_depth: Optional[int] = None, polarity: str = "exposure",
           trace: bool = False) -> Union[Crop, Tuple[Crop, Trace]]:
    """Find the exposed field of a radiograph held in a 2-D array.

    image: a 2-D numpy array (rows, columns) or any 2-D buffer of uint8, int8,
        uint16 or int16 samples, in any memory layout (sliced, transposed,
        Fortran order, either byte order); it is copied only when its samples
        are not already native uint16 rows.
    bit_depth: significant bits, 1 to 16; by default the sample type's width
        (8 or 16). It chooses the detector's tone scale: above 14 the 16-bit
        table, 14 the 14-bit one, 13 or less none (samples already on 0..4095),
        so give the true depth of 10- or 12-bit data.
    polarity: "exposure" when samples grow with exposure (the blade shadows
        dark), "display" for a rendition made for viewing (shadows white): the
        samples are then inverted within the bit depth, v' = 2^bits - 1 - v,
        and a sample above 2^bits - 1 counts as 2^bits - 1.
    trace: also return the detector's trace (half-scale image size, exposure
        threshold, candidate lines, each selection pass's decision) as the
        dict the tool's json report carries under "trace", in half-scale
        pixels, with the same keys and None for the same nulls (see the
        tool's docs/report-schema.md).

    Signed samples are moved up by 2^(bits - 1), which keeps their order
    (-512..511 becomes 0..1023 at 10 bits); one below the range counts as 0.

    Returns a Crop, or (Crop, trace) with trace=True. Raises TypeError for a
    sample type other than those four (float, 32-bit, bool), ValueError for
    other dimensions (a multi-frame array: pass one frame), a bit depth outside
    1 to 16, an image too large for the detector ((width/2) * (height/2) of
    2^29 or more) or too small for a usable rectangle (under 122 pixels a
    side), MemoryError when the detector's storage cannot be obtained.

    >>> import numpy, quorvel
    >>> image = numpy.full((800, 1000), 3000, numpy.uint16)
    >>> image[150:630, 200:800] = 50000
    >>> quorvel.detect(image)
    Crop(left=200, right=798, top=150, bottom=628; 598 x 478; found: left, top, right, bottom)
    """
    invert = _polarity(polarity) == "display"
    rect, found, _, data = _core.detect(image, bit_depth, invert, bool(trace))
    left, top, right, bottom = rect
    rows, columns = memoryview(image).shape if not hasattr(image, "shape") else image.shape
    crop = Crop(left=left, right=right, top=top, bottom=bottom, found=Found(*found),
                image_size=(int(columns), int(rows)))
    return (crop, data) if trace else crop


def check_fits(crop: Crop, width: int, height: int) -> None:
    """Raises ValueError unless crop was found in (or, made by hand, lies
    inside) an image of width x height, as the tool checks a correction."""
    if crop.image_size is not None and tuple(crop.image_size) != (width, height):
        raise ValueError(f"the rectangle was found in a {crop.image_size[0]} x {crop.image_size[1]} image, "
                         f"this one is {width} x {height}")
    if crop.left < 0 or crop.top < 0 or crop.right > width or crop.bottom > height or crop.left >= crop.right \
            or crop.top >= crop.bottom:
        raise ValueError(f"the rectangle (left {crop.left}, right {crop.right}, top {crop.top}, bottom "
                         f"{crop.bottom}) does not lie inside the {width} x {height} image")
