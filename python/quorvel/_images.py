"""Reading radiographs from files and datasets as the command-line tool does.

read_image() returns the stored samples (never inverted) with the bit depth
and the polarity the file states, by the tool's rules:
- DICOM (pydicom; compressed transfer syntaxes need a pixel data plugin such as
  python3-gdcm): Bits Stored bits ending at High Bit, signed samples moved up
  by 2^(Bits Stored - 1), polarity from Pixel Intensity Relationship Sign, else
  Photometric Interpretation; a multi-frame file needs its frame chosen.
- PNG (decoded by Pillow; IHDR and sBIT read here): grey, 1 to 16 bits, an sBIT
  chunk's scaling undone; display polarity.
- PGM (binary P5, read here): depth from the maximum value; display polarity.
- Raw little-endian 16-bit samples of a size given (raw_size, the tool's
  --raw), for files with none of the other signatures; exposure polarity.
TIFF is left to the tool: Pillow reads neither 12-bit TIFF nor every
compression the tool's libtiff does.
add_shutter() writes the rectangular Display Shutter into a dataset as the
tool's shutter-in-image copy does.
"""
from __future__ import annotations

import dataclasses
import datetime
import os
import struct
import zlib
from typing import Any, Optional, Tuple, Union

import numpy

from ._detect import Crop

PathLike = Union[str, "os.PathLike[str]"]

#: What a DICOM's polarity rules may say the samples are.
EXPOSURE, DISPLAY = "exposure", "display"

_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_MAX_SIDE = 65535


# Compared and hashed by identity: its samples are an array.
@dataclasses.dataclass(frozen=True, eq=False)
class Image:
    """Samples as stored in a file, with what the file says about them.

    samples: 2-D uint16 array (rows, columns), never inverted.
    bit_depth: significant bits, 1 to 16.
    polarity: "exposure" or "display", what the file states.
    polarity_source: why, as the tool's report says it ("MONOCHROME1",
        "Pixel Intensity Relationship Sign -1", "PNG", ...).
    format: "DICOM", "PNG", "PGM" or "raw".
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
    """A file or dataset that cannot be used, with the reason as its message."""


def _check_dicom_size(width: int, height: int) -> None:
    if width == 0 or height == 0:
        raise ImageError("the image has no pixels")
    if width > _MAX_SIDE or height > _MAX_SIDE or width * height >= 2**31:
        raise ImageError(f"image too large ({width} x {height}; at most 65535 per side and under 2^31 samples)")


def _check_size(width: int, height: int) -> None:
    if width == 0 or height == 0:
        raise ImageError("the image has no pixels")
    if width > 0x7FFFFFFF or height > 0x7FFFFFFF or (width // 2) * (height // 2) >= 2**29:
        raise ImageError(f"image too large ({width} x {height}): the detector takes images whose half-scale "
                         "size has fewer than 2^29 samples")


def _check_single_frame(frame: Optional[int]) -> None:
    if frame is not None and frame > 0:
        raise ImageError(f"frame {frame} does not exist; the file has 1 frame (numbered from 0)")


# ---- DICOM ---------------------------------------------------------------------

_DICOM_VRS = {b"AE", b"AS", b"AT", b"CS", b"DA", b"DS", b"DT", b"FL", b"FD", b"IS", b"LO", b"LT", b"OB", b"OD",
              b"OF", b"OL", b"OW", b"PN", b"SH", b"SL", b"SQ", b"SS", b"ST", b"TM", b"UC", b"UI", b"UL", b"UN",
              b"UR", b"US", b"UT", b"OV", b"SV", b"UV"}

# Transfer syntaxes whose pixel data is stored as it is, not encapsulated.
_NATIVE_SYNTAXES = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.1.99", "1.2.840.10008.1.2.2"}


def looks_like_dicom(head: bytes) -> bool:
    """True when the first bytes of a file look like DICOM: a Part 10 preamble
    with "DICM" at offset 128, or a bare dataset starting with a plausible
    group 0008 (or 0002) element, explicit or implicit VR little endian."""
    if len(head) >= 132 and head[128:132] == b"DICM":
        return True
    if len(head) < 8:
        return False
    group = head[0] | (head[1] << 8)
    if group not in (0x0002, 0x0008):
        return False
    if head[4:6] in _DICOM_VRS:
        return True
    length = struct.unpack_from("<I", head, 4)[0]
    return length == 0xFFFFFFFF or length < 0x10000


def _pydicom() -> Any:
    try:
        import pydicom
    except ImportError as error:  # pragma: no cover - depends on the installation
        raise ImportError("reading DICOM needs pydicom (Debian: python3-pydicom)") from error
    return pydicom


def _read_dataset(path: PathLike) -> Any:
    pydicom = _pydicom()
    try:
        with open(path, "rb") as f:
            head = f.read(132)
    except OSError as error:
        raise ImageError(f"cannot open the file: {error.strerror}") from error
    if not looks_like_dicom(head):
        raise ImageError("not a DICOM file")
    try:
        return pydicom.dcmread(os.fspath(path), force=True)
    except Exception as error:
        raise ImageError(f"not a readable DICOM file (truncated or corrupt): {error}") from error


def _transfer_syntax(ds: Any) -> str:
    meta = getattr(ds, "file_meta", None)
    uid = meta.get("TransferSyntaxUID") if meta is not None else None
    if uid:
        return str(uid)
    # A bare dataset: its encoding as read.
    if getattr(ds, "is_little_endian", True) is False:
        return "1.2.840.10008.1.2.2"
    return "1.2.840.10008.1.2" if getattr(ds, "is_implicit_VR", True) else "1.2.840.10008.1.2.1"


def _intensity_sign(ds: Any) -> int:
    """Pixel Intensity Relationship Sign read as the tool reads it: the two
    bytes of one SS value, whatever VR the file gave it; 0 when absent or of
    another length."""
    tag = 0x00281041
    if tag not in ds:
        return 0
    element = ds.get_item(tag)
    if isinstance(element, _pydicom().dataelem.RawDataElement):
        raw = element.value
        if raw is None or len(raw) != 2:
            return 0
        return struct.unpack(("<" if element.is_little_endian else ">") + "h", bytes(raw))[0]
    value = element.value
    if isinstance(value, (bytes, bytearray)):
        return struct.unpack("<h", bytes(value))[0] if len(value) == 2 else 0
    if isinstance(value, int) and -32768 <= value <= 65535:
        return value - 65536 if value > 32767 else value
    return 0


def _int_attribute(ds: Any, keyword: str, default: Optional[int] = None) -> Optional[int]:
    value = ds.get(keyword)
    if value is None or value == "":
        return default
    try:
        return int(value)
    except (TypeError, ValueError):
        raise ImageError(f"the image attribute {keyword} is not a number ({value!r})") from None


def _dicom_words(ds: Any, frame_index: int, frames: int, width: int, height: int, bits_allocated: int,
                 bits_stored: int, high_bit: int) -> Tuple[numpy.ndarray, int]:
    """The frame's stored words and the High Bit that places its samples."""
    count = width * height
    frame_bytes = count * (bits_allocated // 8)
    if _transfer_syntax(ds) in _NATIVE_SYNTAXES:
        # Native data is taken as stored, so that High Bit places the samples.
        data = ds.PixelData
        if len(data) < frame_bytes * frames:
            raise ImageError("the pixel data is shorter than Rows x Columns x frames (truncated file)")
        order = "<" if getattr(ds, "is_little_endian", True) is not False else ">"
        dtype = numpy.dtype(order + "u2") if bits_allocated == 16 else numpy.dtype(numpy.uint8)
        words = numpy.frombuffer(data, dtype, count, frame_index * frame_bytes)
        return words.reshape(height, width).astype(numpy.uint16), high_bit
    # Codecs deliver their samples in the low bits.
    try:
        array = ds.pixel_array
    except Exception as error:
        raise ImageError(f"the {_transfer_syntax(ds)} pixel data cannot be decoded: {error} "
                         "(compressed DICOM needs a pydicom pixel data plugin, e.g. python3-gdcm)") from error
    if frames > 1:
        array = array[frame_index]
    if array.shape != (height, width):
        raise ImageError(f"the decoded pixel data has shape {array.shape}, not ({height}, {width})")
    unsigned = array.view(numpy.uint16 if array.itemsize == 2 else numpy.uint8) if array.itemsize <= 2 else array
    return unsigned.astype(numpy.uint16), bits_stored - 1


def _read_dicom(ds: Any, frame: Optional[int]) -> Image:
    if "PixelData" not in ds:
        if "FloatPixelData" in ds or "DoubleFloatPixelData" in ds:
            raise ImageError("floating-point pixel data is not supported")
        raise ImageError("the DICOM file holds no image (no Pixel Data)")
    samples_per_pixel = _int_attribute(ds, "SamplesPerPixel", 1)
    if samples_per_pixel != 1:
        raise ImageError(f"colour image ({samples_per_pixel} samples per pixel); only greyscale images are supported")
    photometric = str(ds.get("PhotometricInterpretation", "")).strip()
    if photometric not in ("MONOCHROME1", "MONOCHROME2"):
        raise ImageError(f"colour image (Photometric Interpretation {photometric}); "
                         "only MONOCHROME1 and MONOCHROME2 are supported")
    bits_allocated = _int_attribute(ds, "BitsAllocated", 16)
    bits_stored = _int_attribute(ds, "BitsStored", bits_allocated)
    high_bit = _int_attribute(ds, "HighBit", bits_stored - 1)
    is_signed = _int_attribute(ds, "PixelRepresentation", 0) == 1
    if bits_allocated > 16 or bits_stored > 16:
        raise ImageError(f"{bits_stored} bits stored in {bits_allocated} allocated; at most 16 bits are supported")
    if bits_allocated not in (8, 16):
        raise ImageError(f"{bits_allocated} bits allocated per sample are not supported")
    if bits_stored < 1 or high_bit < bits_stored - 1 or high_bit >= bits_allocated:
        raise ImageError(f"inconsistent Bits Stored ({bits_stored}) and High Bit ({high_bit})")
    width = _int_attribute(ds, "Columns", 0)
    height = _int_attribute(ds, "Rows", 0)
    frames = _int_attribute(ds, "NumberOfFrames", 1) or 1
    _check_dicom_size(width, height)
    if frames > 1 and frame is None:
        raise ImageError(f"the file has {frames} frames; choose one with frame=N (0 to {frames - 1})")
    index = 0 if frame is None else frame
    if index < 0 or index >= frames:
        raise ImageError(f"frame {index} does not exist; the file has {frames} "
                         f"{'frame' if frames == 1 else 'frames'} (numbered from 0)")

    words, high_bit = _dicom_words(ds, index, frames, width, height, bits_allocated, bits_stored, high_bit)
    shift = high_bit + 1 - bits_stored
    kept = ((1 << bits_stored) - 1) << shift
    # Signed samples move up by half the range, which keeps their order.
    flip = (1 << (bits_stored - 1)) if is_signed else 0
    samples = ((words & kept) >> shift) ^ flip

    sign = _intensity_sign(ds)
    if sign in (1, -1):
        polarity = EXPOSURE if sign == 1 else DISPLAY
        source = f"Pixel Intensity Relationship Sign {'+1' if sign == 1 else '-1'}"
    else:
        polarity = EXPOSURE if photometric == "MONOCHROME1" else DISPLAY
        source = photometric
    if is_signed:
        source += f"; signed samples shifted by +{flip}"
    return Image(samples.astype(numpy.uint16), bits_stored, polarity, source, "DICOM")


def read_dicom(dataset_or_path: Any, frame: Optional[int] = None) -> Image:
    """The samples of one frame of a DICOM image, by the tool's rules.

    dataset_or_path: a pydicom Dataset or the path of a DICOM file (Part 10 or a
        bare dataset). frame: from 0; a file with several frames needs it.
    Raises ImageError (a ValueError) with the tool's reason for an image it
    refuses: colour, floating-point or more than 16 bits, no pixel data, a
    missing or unchosen frame, a compression no installed plugin decodes.
    """
    ds = dataset_or_path
    if not hasattr(ds, "dir") or not hasattr(ds, "get"):
        ds = _read_dataset(dataset_or_path)
    return _read_dicom(ds, frame)


# ---- PNG -----------------------------------------------------------------------

def _png_header(data: bytes) -> Tuple[int, int, int, int, int]:
    """width, height, bit depth, colour type and sBIT grey value (0 when absent)."""
    pos = len(_PNG_SIGNATURE)
    header: Optional[Tuple[int, int, int, int]] = None
    significant = 0
    while pos + 8 <= len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length:
            break
        if kind == b"IHDR" and length >= 13:
            width, height, depth, colour = struct.unpack_from(">IIBB", body)
            header = (width, height, depth, colour)
        elif kind == b"sBIT" and length >= 1:
            significant = body[0]
        elif kind == b"IDAT":
            break
        pos += 12 + length
    if header is None:
        raise ImageError("corrupt PNG: no IHDR chunk")
    return header + (significant,)


def _read_png(path: PathLike, frame: Optional[int]) -> Image:
    with open(path, "rb") as f:
        data = f.read()
    width, height, depth, colour, significant = _png_header(data)
    if colour == 3:
        raise ImageError("colour image (PNG palette); only greyscale images are supported")
    if colour not in (0, 4):
        raise ImageError("colour image (PNG RGB); only greyscale images are supported")
    _check_size(width, height)
    _check_single_frame(frame)
    try:
        from PIL import Image as PilImage
    except ImportError as error:  # pragma: no cover - depends on the installation
        raise ImportError("reading PNG needs Pillow (Debian: python3-pil)") from error
    if colour == 4 and depth == 16:
        raise ImageError("16-bit grey PNG with alpha is not read here; the quorvel tool reads it")
    try:
        with PilImage.open(path) as picture:
            picture.load()
            if colour == 4:
                picture = picture.getchannel(0)
            samples = numpy.array(picture)
    except (OSError, ValueError, zlib.error, SyntaxError) as error:
        raise ImageError(f"truncated or corrupt PNG: {error}") from error
    samples = samples.astype(numpy.uint16)
    # Pillow scales 2- and 4-bit grey to 0..255; the file's own values are wanted.
    if depth in (2, 4):
        samples //= 255 // ((1 << depth) - 1)
    # An sBIT chunk says the samples were scaled up from fewer bits; shifting
    # them down recovers the original values exactly.
    shift = depth - significant if 0 < significant < depth else 0
    if shift:
        samples >>= shift
    if samples.shape != (height, width):
        raise ImageError(f"the PNG decoded to shape {samples.shape}, not ({height}, {width})")
    return Image(samples, depth - shift, DISPLAY, "PNG", "PNG")


# ---- PGM -----------------------------------------------------------------------

def _read_pgm(path: PathLike, frame: Optional[int]) -> Image:
    with open(path, "rb") as f:
        data = f.read()
    if data[1:2] != b"5":
        kinds = {b"2": "plain-text PGM (P2) is not supported; only binary PGM (P5) is",
                 b"1": "bitmap (PBM) images are not supported; only grey PGM (P5) is",
                 b"4": "bitmap (PBM) images are not supported; only grey PGM (P5) is",
                 b"3": "colour image (PPM); only greyscale images are supported",
                 b"6": "colour image (PPM); only greyscale images are supported"}
        raise ImageError(kinds.get(data[1:2], "PAM images are not supported; only binary PGM (P5) is"))
    pos = 2
    numbers = []
    for what in ("width", "height", "maximum value"):
        while pos < len(data) and (data[pos:pos + 1].isspace() or data[pos:pos + 1] == b"#"):
            if data[pos:pos + 1] == b"#":
                end = data.find(b"\n", pos)
                pos = len(data) if end < 0 else end
            pos += 1
        start = pos
        while pos < len(data) and data[pos:pos + 1].isdigit():
            pos += 1
        if pos == start:
            raise ImageError(f"corrupt PGM header: no {what}")
        numbers.append(int(data[start:pos]))
    if pos >= len(data) or not data[pos:pos + 1].isspace():
        raise ImageError("corrupt PGM header after the maximum value")
    pos += 1
    width, height, maximum = numbers
    if not 1 <= maximum <= 65535:
        raise ImageError(f"PGM maximum value {maximum} is outside 1 to 65535")
    _check_size(width, height)
    _check_single_frame(frame)
    dtype = numpy.dtype(">u2") if maximum > 255 else numpy.dtype(numpy.uint8)
    expected = width * height * dtype.itemsize
    if len(data) - pos < expected:
        raise ImageError(f"truncated PGM: {expected} bytes of samples expected, {len(data) - pos} found")
    samples = numpy.frombuffer(data, dtype, width * height, pos).reshape(height, width).astype(numpy.uint16)
    if int(samples.max()) > maximum:
        raise ImageError(f"corrupt PGM: sample {int(samples.max())} exceeds the maximum value {maximum}")
    return Image(samples, max(1, maximum.bit_length()), DISPLAY, "PGM", "PGM")


# ---- Any file ------------------------------------------------------------------

def _read_raw(path: PathLike, size: Tuple[int, int], frame: Optional[int]) -> Image:
    width, height = size
    _check_size(width, height)
    _check_single_frame(frame)
    with open(path, "rb") as f:
        data = f.read()
    expected = 2 * width * height
    if len(data) != expected:
        raise ImageError(f"raw file of {len(data)} bytes; raw_size ({width}, {height}) needs exactly {expected} "
                         "(little-endian 16-bit samples)")
    samples = numpy.frombuffer(data, "<u2").reshape(height, width).astype(numpy.uint16)
    # Raw samples come straight from a detector: they grow with exposure.
    return Image(samples, 16, EXPOSURE, "raw samples", "raw")


def _is_tiff(head: bytes) -> bool:
    return ((head[:2] == b"II" and head[2:3] in (b"*", b"+") and head[3:4] == b"\0")
            or (head[:2] == b"MM" and head[2:3] == b"\0" and head[3:4] in (b"*", b"+")))


def read_image(source: Any, frame: Optional[int] = None, raw_size: Optional[Tuple[int, int]] = None) -> Image:
    """The samples of a radiograph, recognised by content as the tool does:
    PNG, binary PGM, DICOM (a path or a pydicom Dataset; a bare dataset
    without the Part 10 preamble too, unless raw_size is given), and with
    raw_size=(width, height) any other file as raw little-endian 16-bit
    samples of that size. frame: as read_dicom; other formats have frame 0
    only. Raises ImageError with the reason for a file that cannot be used.
    """
    if hasattr(source, "dir") and hasattr(source, "get"):
        return _read_dicom(source, frame)
    try:
        with open(source, "rb") as f:
            head = f.read(132)
    except OSError as error:
        raise ImageError(f"cannot open the file: {error.strerror}") from error
    if not head:
        raise ImageError("empty file")
    if head.startswith(_PNG_SIGNATURE):
        return _read_png(source, frame)
    if _is_tiff(head):
        raise ImageError("TIFF is not read here; the quorvel tool reads it")
    if len(head) >= 3 and head[0:1] == b"P" and head[1:2] in b"1234567" and head[2:3].isspace():
        return _read_pgm(source, frame)
    if head[128:132] == b"DICM" or (raw_size is None and looks_like_dicom(head)):
        return read_dicom(source, frame)
    if raw_size is not None:
        return _read_raw(source, raw_size, frame)
    raise ImageError("not a DICOM, PNG or PGM file (for raw 16-bit samples give raw_size=(width, height); "
                     "the quorvel tool also reads TIFF)")


# ---- Display shutter -----------------------------------------------------------

def shutter_edges(crop: Crop, width: int, height: int) -> Tuple[int, int, int, int]:
    """The shutter edges in the standard's 1-based numbering, clipped to the
    image: left vertical = left + 1 (the first column inside the field), right
    vertical = right (the last column inside), upper horizontal = top + 1,
    lower horizontal = bottom."""
    def clip(v: int, size: int) -> int:
        return min(max(v, 0), size)
    return (clip(crop.left, width) + 1, clip(crop.right, width), clip(crop.top, height) + 1,
            clip(crop.bottom, height))


def add_shutter(dataset: Any, crop: Crop, *, new_instance: bool = True) -> None:
    """Write the rectangular Display Shutter for crop into a pydicom Dataset.

    As the tool's --shutter-in-image copy: any earlier display shutter
    (0018,1600)-(0018,1624) is removed; Shutter Shape RECTANGULAR, the four
    edges (1-based, clipped to the image; see shutter_edges) and Shutter
    Presentation Value 0 (black) are set; pixel data stay as they are. With
    new_instance (the default) the dataset also becomes a new instance, as a
    changed object must: a new SOP Instance UID (in the file meta header too),
    Instance Creation Date and Time of now, and group lengths and digital
    signatures, which no longer match, removed. Raises ValueError when the
    rectangle is empty inside the image.
    """
    pydicom = _pydicom()
    width, height = int(dataset.Columns), int(dataset.Rows)
    left, right, upper, lower = shutter_edges(crop, width, height)
    if left > right or upper > lower:
        raise ValueError("the crop rectangle is empty inside the image")
    for tag in [t for t in dataset.keys() if t.group == 0x0018 and 0x1600 <= t.element <= 0x1624]:
        del dataset[tag]
    dataset.ShutterShape = "RECTANGULAR"
    dataset.ShutterLeftVerticalEdge = left
    dataset.ShutterRightVerticalEdge = right
    dataset.ShutterUpperHorizontalEdge = upper
    dataset.ShutterLowerHorizontalEdge = lower
    dataset.ShutterPresentationValue = 0
    if not new_instance:
        return
    generate = pydicom.uid.generate_uid
    if not dataset.get("SOPClassUID"):
        dataset.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    dataset.SOPInstanceUID = generate()
    if not dataset.get("StudyInstanceUID"):
        dataset.StudyInstanceUID = generate()
    if not dataset.get("SeriesInstanceUID"):
        dataset.SeriesInstanceUID = generate()
    now = datetime.datetime.now()
    dataset.InstanceCreationDate = now.strftime("%Y%m%d")
    dataset.InstanceCreationTime = now.strftime("%H%M%S")
    for tag in [t for t in dataset.keys()
                if t.element == 0x0000 or t in (0xFFFAFFFA, 0x4FFE0001)]:
        del dataset[tag]
    meta = getattr(dataset, "file_meta", None)
    if meta is not None and "MediaStorageSOPInstanceUID" in meta:
        meta.MediaStorageSOPInstanceUID = dataset.SOPInstanceUID
