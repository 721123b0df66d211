"""quorvel.detect_dicom, read_dicom and add_shutter against the command-line
tool: every real DICOM radiograph, and synthetic files that exercise one rule
each (High Bit, signed samples, the intensity sign, frames)."""
import os

import numpy
import pytest

import quorvel
from conftest import real_dicoms, write_dicom

pydicom = pytest.importorskip("pydicom")


def rect(crop):
    return crop.left, crop.right, crop.top, crop.bottom


def report_rect(report):
    return report["left"], report["right"], report["top"], report["bottom"]


@pytest.fixture(scope="module")
def tool_reports(tool, radiographs):
    return {os.path.basename(r["file"]): r for r in tool.library_crop("--trace", *real_dicoms())}


# Ids given as a list: with no radiographs here the case is skipped, and an
# id function would be handed pytest's empty-parameter marker instead.
@pytest.mark.parametrize("path", real_dicoms(), ids=[os.path.basename(p) for p in real_dicoms()])
def test_real_radiographs_agree_with_the_tool(tool_reports, path):
    report = tool_reports[os.path.basename(path)]
    assert report["status"] == "ok", report
    image = quorvel.read_dicom(path)
    assert (image.bit_depth, image.polarity, image.polarity_source) == (
        report["bit_depth"], report["polarity"], report["polarity_source"])
    assert (image.width, image.height) == (report["width"], report["height"])
    crop, trace = quorvel.detect_dicom(path, trace=True)
    assert rect(crop) == report_rect(report)
    assert trace == report["trace"]
    assert crop.found == quorvel.Found(**report["found"])
    # A dataset read by the caller gives the same.
    assert rect(quorvel.detect_dicom(pydicom.dcmread(path, force=True))) == report_rect(report)


def test_the_traces_compared_hold_rejected_candidates(tool_reports):
    # Their steps carry no score (None), which the comparison above then covers.
    steps = [s for r in tool_reports.values() for p in r["trace"]["passes"] for s in p["steps"]]
    assert any(s["score"] is None and not s["outside_passed"] for s in steps)
    assert any(s["won"] for s in steps)


def test_the_hip_needs_both_the_polarity_and_the_bit_depth(radiographs):
    # MONOCHROME2, 10 bits stored: the numbers the tool gives, and what each
    # missing rule gives instead.
    path = radiographs / "wg04_rg2_cr_hip.orig.dcm"
    assert rect(quorvel.detect_dicom(path)) == (186, 1398, 60, 2080)
    stored = pydicom.dcmread(path).pixel_array
    assert rect(quorvel.detect(stored, bit_depth=10, polarity="display")) == (186, 1398, 60, 2080)
    assert rect(quorvel.detect(stored, bit_depth=10)) == (60, 1700, 60, 2080)
    # Inverted within its 10 bits but mapped with the 16-bit tone table.
    assert rect(quorvel.detect((1023 - stored).astype(numpy.uint16)))[:2] == (182, 1410)


def test_the_intensity_sign_overrides_the_photometric_interpretation(radiographs):
    # rtimage_epid is MONOCHROME2 with sign +1: its samples grow with exposure.
    path = radiographs / "rtimage_epid_mlc_gap_qa.orig.dcm"
    image = quorvel.read_dicom(path)
    assert (image.polarity, image.polarity_source) == ("exposure", "Pixel Intensity Relationship Sign +1")
    by_photometric = quorvel.detect(image.samples, bit_depth=16, polarity="display")
    assert rect(quorvel.detect_dicom(path)) != rect(by_photometric)
    assert rect(quorvel.detect_dicom(path, polarity="display")) == rect(by_photometric)


def scene(bits, seed=1, shape=(500, 600), field=(100, 460, 80, 420)):
    """Unsigned samples of a collimated image growing with exposure."""
    rng = numpy.random.default_rng(seed)
    full = (1 << bits) - 1
    image = 0.1 * full + 0.02 * full * rng.standard_normal(shape)
    left, right, top, bottom = field
    image[top:bottom, left:right] += 0.6 * full
    return numpy.clip(numpy.rint(image), 0, full).astype(numpy.int64)


# bits stored, high bit, signed, photometric, intensity sign
SYNTHETIC = [
    (12, 11, False, "MONOCHROME1", None),
    (12, 11, False, "MONOCHROME2", None),
    (12, 13, False, "MONOCHROME1", None),    # samples above two low bits
    (10, 15, False, "MONOCHROME2", None),    # at the top of the word
    (12, 11, True, "MONOCHROME1", None),
    (12, 14, True, "MONOCHROME2", None),
    (16, 15, True, "MONOCHROME1", None),
    (8, 7, False, "MONOCHROME1", None),
    (14, 13, False, "MONOCHROME2", 1),       # sign +1 against MONOCHROME2
    (14, 13, False, "MONOCHROME1", -1),      # sign -1 against MONOCHROME1
]


def stored_words(values, bits, high_bit, signed, allocated, seed=7):
    """The samples placed at High Bit, with noise in the bits outside them
    (overlay planes and the like), as a file may carry them."""
    rng = numpy.random.default_rng(seed)
    shift = high_bit + 1 - bits
    if signed:
        values = values - (1 << (bits - 1))
    words = (values.astype(numpy.int64) & ((1 << bits) - 1)) << shift
    junk = rng.integers(0, 1 << allocated, values.shape) & ~(((1 << bits) - 1) << shift)
    words = words | junk
    if signed:
        return words.astype(numpy.uint64).astype(numpy.dtype(f"u{allocated // 8}")).view(f"i{allocated // 8}")
    return words.astype(f"u{allocated // 8}")


@pytest.mark.parametrize("bits,high_bit,signed,photometric,sign", SYNTHETIC)
def test_sample_rules_agree_with_the_tool(tool, tmp_path, bits, high_bit, signed, photometric, sign):
    allocated = 8 if bits == 8 else 16
    words = stored_words(scene(bits), bits, high_bit, signed, allocated)
    path = write_dicom(tmp_path / "image.dcm", [words], bits_stored=bits, high_bit=high_bit, signed=signed,
                       photometric=photometric, sign=sign)
    [report] = tool.library_crop(path)
    assert report["status"] == "ok", report
    image = quorvel.read_dicom(path)
    assert (image.bit_depth, image.polarity, image.polarity_source) == (
        report["bit_depth"], report["polarity"], report["polarity_source"])
    assert rect(quorvel.detect_dicom(path)) == report_rect(report)
    # The samples are the scene itself: the words' other bits are dropped.
    numpy.testing.assert_array_equal(image.samples, scene(bits))


@pytest.mark.parametrize("signed", [False, True])
def test_big_endian_files_agree_with_the_tool(tool, tmp_path, signed):
    words = stored_words(scene(12), 12, 13, signed, 16)
    path = write_dicom(tmp_path / "big.dcm", [words], bits_stored=12, high_bit=13, signed=signed,
                       photometric="MONOCHROME2", big_endian=True)
    [report] = tool.library_crop(path)
    assert report["status"] == "ok", report
    assert rect(quorvel.detect_dicom(path)) == report_rect(report)
    numpy.testing.assert_array_equal(quorvel.read_dicom(path).samples, scene(12))


def test_bit_depth_and_polarity_overrides_agree_with_the_tool(tool, tmp_path):
    path = write_dicom(tmp_path / "image.dcm", [scene(12).astype(numpy.uint16)], bits_stored=12)
    for depth, polarity in ((16, "exposure"), (12, "display"), (14, "auto")):
        args = ["--bit-depth", depth] + ([] if polarity == "auto" else ["--polarity", polarity])
        [report] = tool.library_crop(*args, path)
        assert rect(quorvel.detect_dicom(path, bit_depth=depth, polarity=polarity)) == report_rect(report)


class TestFrames:
    @pytest.fixture()
    def path(self, tmp_path):
        frames = [scene(12, 1, field=(100, 460, 80, 420)), scene(12, 2, field=(200, 560, 40, 300))]
        return write_dicom(tmp_path / "frames.dcm", [f.astype(numpy.uint16) for f in frames], bits_stored=12)

    def test_a_multi_frame_file_needs_its_frame(self, path):
        with pytest.raises(quorvel.ImageError, match="2 frames; choose one with --frame N"):
            quorvel.detect_dicom(path)

    def test_each_frame_agrees_with_the_tool(self, tool, path):
        crops = []
        for frame in (0, 1):
            [report] = tool.library_crop("--frame", frame, path)
            crops.append(rect(quorvel.detect_dicom(path, frame)))
            assert crops[-1] == report_rect(report)
        assert crops[0] != crops[1]

    def test_a_missing_frame(self, path):
        with pytest.raises(quorvel.ImageError, match="frame 2 does not exist"):
            quorvel.detect_dicom(path, 2)


class TestRefused:
    def dataset(self, tmp_path, **changes):
        path = write_dicom(tmp_path / "image.dcm", [scene(12).astype(numpy.uint16)], bits_stored=12)
        ds = pydicom.dcmread(path)
        for keyword, value in changes.items():
            if value is None:
                delattr(ds, keyword)
            else:
                setattr(ds, keyword, value)
        return ds

    @pytest.mark.parametrize("changes,reason", [
        ({"PhotometricInterpretation": "RGB"}, "colour image"),
        ({"SamplesPerPixel": 3}, "colour image"),
        ({"PixelData": None}, "no Pixel Data"),
        ({"BitsStored": 14, "HighBit": 12}, "inconsistent Bits Stored"),
        ({"BitsAllocated": 32, "BitsStored": 32, "HighBit": 31}, "at most 16 bits"),
        ({"Rows": 600}, "truncated"),
    ])
    def test_refused_with_the_reason(self, tmp_path, changes, reason):
        with pytest.raises(quorvel.ImageError, match=reason):
            quorvel.detect_dicom(self.dataset(tmp_path, **changes))

    def test_not_dicom(self, tmp_path):
        path = tmp_path / "text.dcm"
        path.write_text("not an image\n" * 20)
        with pytest.raises(quorvel.ImageError, match="not a DICOM, PNG, TIFF or PGM file"):
            quorvel.detect_dicom(path)
        grey = tmp_path / "grey.pgm"
        grey.write_bytes(b"P5\n200 160\n255\n" + bytes(200 * 160))
        with pytest.raises(quorvel.ImageError, match="not a DICOM file"):
            quorvel.read_dicom(grey)


def test_add_shutter_writes_what_the_tools_shutter_copy_carries(tool, radiographs, tmp_path):
    path = radiographs / "wg04_rg2_cr_hip.orig.dcm"
    tool.library_crop("--shutter-out", tmp_path, "--shutter-in-image", path)
    written = pydicom.dcmread(tmp_path / "wg04_rg2_cr_hip.orig.shutter.dcm")
    ds = pydicom.dcmread(path)
    original_uid = ds.SOPInstanceUID
    quorvel.add_shutter(ds, quorvel.detect_dicom(ds))
    shutter = [t for t in written.keys() if t.group == 0x0018 and 0x1600 <= t.element <= 0x1624]
    assert shutter == [t for t in ds.keys() if t.group == 0x0018 and 0x1600 <= t.element <= 0x1624]
    for tag in shutter:
        assert ds[tag].value == written[tag].value, tag
    assert (ds.ShutterLeftVerticalEdge, ds.ShutterRightVerticalEdge) == (187, 1398)
    assert ds.SOPInstanceUID != original_uid and ds.file_meta.MediaStorageSOPInstanceUID == ds.SOPInstanceUID


def test_add_shutter_edges_and_replacement(tmp_path):
    path = write_dicom(tmp_path / "image.dcm", [numpy.zeros((40, 60), numpy.uint16)])
    ds = pydicom.dcmread(path)
    ds.ShutterShape = "CIRCULAR"
    ds.CenterOfCircularShutter = [10, 10]
    uid = ds.SOPInstanceUID
    quorvel.add_shutter(ds, quorvel.Crop(10, 50, 5, 30), new_instance=False)
    assert (ds.ShutterLeftVerticalEdge, ds.ShutterRightVerticalEdge, ds.ShutterUpperHorizontalEdge,
            ds.ShutterLowerHorizontalEdge, ds.ShutterPresentationValue) == (11, 50, 6, 30, 0)
    assert ds.ShutterShape == "RECTANGULAR" and "CenterOfCircularShutter" not in ds
    assert ds.SOPInstanceUID == uid == ds.file_meta.MediaStorageSOPInstanceUID


@pytest.mark.parametrize("crop, reason", [
    (quorvel.Crop(-4, 70, -2, 46), "does not lie inside the 60 x 40 image"),
    (quorvel.Crop(70, 80, 0, 10), "does not lie inside"),
    (quorvel.Crop(10, 50, 5, 30, image_size=(120, 80)), "found in a 120 x 80 image, this one is 60 x 40"),
])
def test_a_crop_that_does_not_fit_is_refused_not_clipped(tmp_path, crop, reason):
    path = write_dicom(tmp_path / "image.dcm", [numpy.zeros((40, 60), numpy.uint16)])
    ds = pydicom.dcmread(path)
    before = ds.to_json_dict()
    for write in (quorvel.add_shutter, quorvel.presentation_state, quorvel.cropped):
        with pytest.raises(ValueError, match=reason):
            write(ds, crop)
    with pytest.raises(ValueError, match=reason):
        quorvel.presentation_state(path, crop)
    assert ds.to_json_dict() == before
