"""quorvel.detect on arrays: the sample rules (dtype, layout, polarity, bit
depth) against the C library called on samples converted here, and against
the command-line tool reading the same samples from files; the argument
errors; the Crop type; the trace; threads."""
import pickle
import sys
import threading

import numpy
import pytest

import quorvel
from conftest import field_image, write_dicom

H, W = 600, 700
FIELD = (120, 580, 90, 510)  # left, right, top, bottom


def scene(bits, seed=1):
    """A noisy collimated radiograph of the given bit depth, as unsigned
    values: a dim margin, a bright field with some structure."""
    rng = numpy.random.default_rng(seed)
    full = (1 << bits) - 1
    y, x = numpy.mgrid[0:H, 0:W]
    image = 0.1 * full + 0.03 * full * rng.standard_normal((H, W))
    left, right, top, bottom = FIELD
    inside = (x >= left) & (x < right) & (y >= top) & (y < bottom)
    anatomy = 0.55 * full + 0.2 * full * numpy.sin(x / 37.0) * numpy.cos(y / 53.0)
    image = numpy.where(inside, anatomy + 0.03 * full * rng.standard_normal((H, W)), image)
    return numpy.clip(numpy.rint(image), 0, full).astype(numpy.int64)


def library_samples(values, bits, signed, polarity):
    """The tool's rules, written out independently: signed samples up by
    2^(bits-1), a display rendition inverted within the depth, samples above
    full scale counting as full scale."""
    v = numpy.asarray(values, dtype=numpy.int64)
    if signed:
        v = numpy.maximum(v + (1 << (bits - 1)), 0)
    if polarity == "display":
        top = (1 << bits) - 1
        v = top - numpy.minimum(v, top)
    return v.astype(numpy.uint16)


def layouts(image):
    """The same samples in several memory layouts, each equal to image."""
    h, w = image.shape
    big = numpy.zeros((2 * h + 3, 3 * w + 5), image.dtype)
    big[3::2, 5::3] = image
    flipped = numpy.ascontiguousarray(image[::-1, ::-1])
    return {
        "c": numpy.ascontiguousarray(image),
        "fortran": numpy.asfortranarray(image),
        "offset slice": numpy.pad(image, ((4, 2), (7, 1)))[4:4 + h, 7:7 + w],
        "strided": big[3::2, 5::3],
        "transposed": numpy.ascontiguousarray(image.T).T,
        "negative strides": flipped[::-1, ::-1],
        "byte-swapped": image.astype(image.dtype.newbyteorder()),
        "read-only memoryview": memoryview(numpy.ascontiguousarray(image).tobytes()).cast(
            image.dtype.char, list(image.shape)),
    }


# dtype, bit depth given (None: the dtype's width), polarity
SAMPLE_CASES = [
    ("uint16", None, "exposure"), ("uint16", 16, "display"), ("uint16", 12, "exposure"),
    ("uint16", 12, "display"), ("uint16", 10, "exposure"), ("uint16", 14, "display"), ("uint16", 15, "exposure"),
    ("uint8", None, "exposure"), ("uint8", None, "display"), ("uint8", 6, "display"),
    ("int16", 12, "exposure"), ("int16", 12, "display"), ("int16", None, "display"), ("int16", 14, "exposure"),
    ("int8", None, "exposure"), ("int8", 7, "display"),
]


def case_image(dtype, bits):
    """(array of dtype, the values as int64) for a scene at the given depth."""
    dtype = numpy.dtype(dtype)
    depth = bits or dtype.itemsize * 8
    values = scene(depth)
    if dtype.kind == "i":
        values = values - (1 << (depth - 1))
    return values.astype(dtype), values, depth


@pytest.mark.parametrize("dtype,bits,polarity", SAMPLE_CASES)
def test_samples_reach_the_library_as_the_tool_converts_them(library, dtype, bits, polarity):
    image, values, depth = case_image(dtype, bits)
    expected = library(library_samples(values, depth, image.dtype.kind == "i", polarity), depth)
    for name, form in layouts(image).items():
        crop = quorvel.detect(form, bit_depth=bits, polarity=polarity)
        assert (crop.left, crop.right, crop.top, crop.bottom) == expected, name


def test_the_cases_are_sensitive_to_depth_and_polarity(library):
    # The table above would not catch a lost bit depth or polarity if they
    # made no difference on its images.
    image, values, _ = case_image("uint16", 10)
    assert library(values, 10) != library(values, 16)
    assert quorvel.detect(image, bit_depth=10) != quorvel.detect(image, bit_depth=10, polarity="display")


def test_samples_above_full_scale_count_as_full_scale_when_inverted(library):
    image = scene(12).astype(numpy.uint16)
    image[:, :50] = 60000  # a saturated strip far above 12 bits
    crop = quorvel.detect(image, bit_depth=12, polarity="display")
    inverted = 4095 - numpy.minimum(image, 4095)
    assert (crop.left, crop.right, crop.top, crop.bottom) == library(inverted, 12)


def write_pgm(path, image, maximum):
    height, width = image.shape
    dtype = ">u2" if maximum > 255 else "u1"
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n%d\n" % (width, height, maximum))
        f.write(image.astype(dtype).tobytes())
    return path


@pytest.mark.parametrize("dtype,bits,polarity", [c for c in SAMPLE_CASES if c[0].startswith("u")])
def test_unsigned_arrays_agree_with_the_tool(tool, tmp_path, dtype, bits, polarity):
    image, _, depth = case_image(dtype, bits)
    path = write_pgm(tmp_path / "image.pgm", image, 255 if image.itemsize == 1 else 65535)
    [report] = tool.library_crop("--bit-depth", depth, "--polarity", polarity, path)
    crop = quorvel.detect(image, bit_depth=bits, polarity=polarity)
    assert report["status"] == "ok"
    assert (crop.left, crop.right, crop.top, crop.bottom) == (
        report["left"], report["right"], report["top"], report["bottom"])


@pytest.mark.parametrize("dtype,bits,polarity", [c for c in SAMPLE_CASES if c[0].startswith("i")])
def test_signed_arrays_agree_with_the_tool_on_signed_dicom(tool, tmp_path, dtype, bits, polarity):
    image, _, depth = case_image(dtype, bits)
    # MONOCHROME1 is exposure and MONOCHROME2 display for the tool.
    photometric = "MONOCHROME1" if polarity == "exposure" else "MONOCHROME2"
    path = write_dicom(tmp_path / "signed.dcm", [image], bits_stored=depth, signed=True, photometric=photometric)
    [report] = tool.library_crop(path)
    crop = quorvel.detect(image, bit_depth=bits, polarity=polarity)
    assert report["status"] == "ok" and report["polarity"] == polarity
    assert report["polarity_source"].endswith(f"signed samples shifted by +{1 << (depth - 1)}")
    assert (crop.left, crop.right, crop.top, crop.bottom) == (
        report["left"], report["right"], report["top"], report["bottom"])


class TestArguments:
    image = field_image(300, 200, (60, 240, 40, 160), 500, 3000)

    @pytest.mark.parametrize("bad", [
        numpy.zeros((200, 300), numpy.float32), numpy.zeros((200, 300), numpy.float64),
        numpy.zeros((200, 300), numpy.int32), numpy.zeros((200, 300), numpy.uint32),
        numpy.zeros((200, 300), numpy.uint64), numpy.zeros((200, 300), bool),
        numpy.zeros((200, 300), object), [[0] * 300] * 200, None, "image", 5])
    def test_sample_types_other_than_8_and_16_bit_integers(self, bad):
        with pytest.raises(TypeError):
            quorvel.detect(bad)

    def test_the_error_says_what_to_do_with_floats(self):
        with pytest.raises(TypeError, match="floating-point"):
            quorvel.detect(numpy.zeros((200, 300), numpy.float32))

    @pytest.mark.parametrize("shape", [(300,), (2, 200, 300), (1, 1, 200, 300), ()])
    def test_dimensions_other_than_2(self, shape):
        with pytest.raises(ValueError, match="2 dimensions"):
            quorvel.detect(numpy.zeros(shape, numpy.uint16))

    def test_a_multi_frame_array_names_the_frame_to_pass(self):
        with pytest.raises(ValueError, match=r"image\[0\]"):
            quorvel.detect(numpy.zeros((3, 200, 300), numpy.uint16))

    @pytest.mark.parametrize("depth", [0, 17, 99, -1, 2**40])
    def test_bit_depths_outside_1_to_16(self, depth):
        with pytest.raises(ValueError, match="from 1 to 16"):
            quorvel.detect(self.image, bit_depth=depth)

    @pytest.mark.parametrize("depth", ["12", 12.0, True])
    def test_bit_depths_that_are_not_ints(self, depth):
        with pytest.raises(TypeError):
            quorvel.detect(self.image, bit_depth=depth)

    @pytest.mark.parametrize("polarity", ["auto", "Display", "", None, 1])
    def test_polarities_other_than_exposure_and_display(self, polarity):
        with pytest.raises(ValueError, match="polarity"):
            quorvel.detect(self.image, polarity=polarity)

    def test_bit_depth_and_polarity_are_keyword_only(self):
        with pytest.raises(TypeError):
            quorvel.detect(self.image, 12)

    @pytest.mark.parametrize("shape", [(121, 500), (500, 121), (1, 1), (0, 0), (0, 500)])
    def test_too_small_for_a_usable_rectangle_is_the_tools_error(self, shape):
        # The library gives the default rectangle, then empty or inverted.
        with pytest.raises(ValueError, match="no usable rectangle .* at least 122 x 122 pixels"):
            quorvel.detect(numpy.full(shape, 1000, numpy.uint16))

    def test_the_smallest_usable_size(self):
        crop = quorvel.detect(numpy.full((122, 122), 1000, numpy.uint16))
        assert (crop.left, crop.right, crop.top, crop.bottom) == (60, 62, 60, 62)
        assert quorvel.MIN_USABLE_SIZE == 122

    @pytest.mark.parametrize("shape", [(32768, 65536), (65536, 32768), (2**31, 2)])
    def test_too_large_for_the_detector_is_refused_before_any_copy(self, shape):
        # Zero strides: a huge array that takes no memory. A copy of it would.
        huge = numpy.lib.stride_tricks.as_strided(numpy.zeros(1, numpy.uint8), shape=shape, strides=(0, 0))
        with pytest.raises(ValueError, match="too large"):
            quorvel.detect(huge)


class TestCrop:
    def crop(self):
        return quorvel.detect(field_image(1000, 800, (200, 800, 150, 630), 3000, 50000))

    def test_fields(self):
        crop = quorvel.Crop(10, 50, 5, 30, quorvel.Found(True, False, True, False))
        assert (crop.width, crop.height) == (40, 25)
        image = numpy.arange(40 * 60).reshape(40, 60)
        assert image[crop.slices].shape == (25, 40)
        assert image[crop.slices][0, 0] == image[5, 10]

    def test_frozen_hashable_comparable_picklable(self):
        crop = self.crop()
        with pytest.raises(AttributeError):
            crop.left = 0
        assert crop == self.crop() and hash(crop) == hash(self.crop())
        assert {crop: 1}[self.crop()] == 1
        assert pickle.loads(pickle.dumps(crop)) == crop

    def test_repr_reads_as_the_rectangle(self):
        crop = quorvel.Crop(10, 50, 5, 30, quorvel.Found(True, False, True, False))
        assert repr(crop) == "Crop(left=10, right=50, top=5, bottom=30; 40 x 25; found: left, right)"
        assert "found: none" in repr(quorvel.Crop(60, 940, 60, 740))

    def test_found_borders_are_those_a_pass_won(self):
        crop, trace = quorvel.detect(scene(12).astype(numpy.uint16), bit_depth=12, trace=True)
        won = {side: any(step["won"] for p in trace["passes"] if p["border"] == side for step in p["steps"])
               for side in quorvel.Found._fields}
        assert crop.found == quorvel.Found(**won)
        assert any(crop.found)

    def test_nothing_found_on_a_uniform_image(self):
        crop = quorvel.detect(numpy.full((800, 1000), 1000, numpy.uint16))
        assert (crop.left, crop.right, crop.top, crop.bottom) == (60, 940, 60, 740)
        assert crop.found == quorvel.Found(False, False, False, False)


def test_trace_is_the_tools(tool, tmp_path):
    image = scene(12).astype(numpy.uint16)
    path = write_pgm(tmp_path / "scene.pgm", image, 4095)
    [report] = tool.library_crop("--trace", "--polarity", "exposure", path)
    crop, trace = quorvel.detect(image, bit_depth=12, trace=True)
    assert trace == report["trace"]
    assert trace["completed"] and trace["candidates"] and len(trace["passes"]) == 5
    assert trace["passes"][-1]["after"] == {"left": crop.left // 2, "top": crop.top // 2,
                                            "right": crop.right // 2, "bottom": crop.bottom // 2}


def test_threads_at_once_give_the_sequential_results():
    images = [scene(bits, seed).astype(numpy.uint16) for bits, seed in ((12, 1), (16, 2), (10, 3), (14, 4))]
    images += [numpy.asfortranarray(images[0]), images[1][::-1].copy()]
    expected = [quorvel.detect(im, bit_depth=b) for im, b in zip(images, (12, 16, 10, 14, 12, 16))]
    results = {}
    barrier = threading.Barrier(len(images) * 2)

    def work(i, depth):
        barrier.wait()
        results[i] = [quorvel.detect(images[i % len(images)], bit_depth=depth) for _ in range(3)]

    depths = (12, 16, 10, 14, 12, 16) * 2
    threads = [threading.Thread(target=work, args=(i, d)) for i, d in enumerate(depths)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(len(threads)):
        assert results[i] == [expected[i % len(images)]] * 3


def test_the_interpreter_runs_other_threads_during_the_call():
    # With a switch interval this long the interpreter never hands its lock on
    # by itself, so the main thread can run while the worker is inside detect
    # only if detect has let go of the lock. A slow wake-up could miss one call;
    # it cannot miss every one of several.
    image = scene(16).astype(numpy.uint16)
    image = numpy.tile(image, (4, 4))
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        seen_inside = False
        for _ in range(8):
            entering, done = threading.Event(), []

            def work():
                entering.set()
                quorvel.detect(image, bit_depth=16)
                done.append(True)

            worker = threading.Thread(target=work)
            worker.start()
            entering.wait()
            seen_inside = not done
            worker.join()
            if seen_inside:
                break
    finally:
        sys.setswitchinterval(interval)
    assert seen_inside, "detect held the interpreter lock for the whole call"
