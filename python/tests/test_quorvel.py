"""Tests of the quorvel Python module, with the standard library only.

QUORVEL_LIBRARY, when set, names the shared C library; the module's results
are then compared with the library's own, called through ctypes.
"""
import array
import ctypes
import os
import sys
import threading
import unittest

import quorvel

try:
    import numpy
except ImportError:
    numpy = None

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


def uniform(width, height, value=1000):
    return array.array("H", [value]) * (width * height)


def field_image(width, height, field, dark, bright):
    """A dark margin around a bright rectangle: columns field[0]..field[1]-1,
    rows field[2]..field[3]-1."""
    left, right, top, bottom = field
    image = uniform(width, height, dark)
    span = array.array("H", [bright]) * (right - left)
    for y in range(top, bottom):
        image[y * width + left:y * width + right] = span
    return image


def as_2d(image, width, height):
    return memoryview(image).cast("B").cast("H", [height, width])


def default_rect(width, height):
    """The rectangle 30 half-scale pixels inside each edge, in caller pixels."""
    return (60, 2 * (width // 2 - 30), 60, 2 * (height // 2 - 30))


def library_result(image, width, height, bit_depth):
    """AutoCropDect of the shared library on the same samples, or None."""
    path = os.environ.get("QUORVEL_LIBRARY")
    if not path:
        return None
    lib = ctypes.CDLL(path)
    i32p = ctypes.POINTER(ctypes.c_int32)
    lib.AutoCropDect.argtypes = [ctypes.POINTER(ctypes.c_uint16), ctypes.c_int32, ctypes.c_int32,
                                 i32p, i32p, i32p, i32p, ctypes.c_int32]
    lib.AutoCropDect.restype = None
    samples = (ctypes.c_uint16 * len(image)).from_buffer(image)
    out = [ctypes.c_int32() for _ in range(4)]
    lib.AutoCropDect(samples, width, height, *[ctypes.byref(o) for o in out], bit_depth)
    return tuple(o.value for o in out)


# A 1000 x 800 radiograph whose field spans columns 200..799 and rows 150..629.
FIELD_W, FIELD_H, FIELD = 1000, 800, (200, 800, 150, 630)


class KnownResults(unittest.TestCase):
    def test_version(self):
        self.assertEqual(quorvel.__version__, os.environ["QUORVEL_VERSION"])

    def test_uniform_image_gives_default_rectangle_at_any_depth(self):
        image = uniform(1000, 800)
        for depth in (16, 15, 14, 13, 12, 0, -1, INT32_MIN, INT32_MAX):
            with self.subTest(bit_depth=depth):
                self.assertEqual(quorvel.auto_crop(image, 1000, 800, depth), (60, 940, 60, 740))

    def test_odd_size_reads_as_the_even_one(self):
        self.assertEqual(quorvel.auto_crop(uniform(1001, 801), 1001, 801), (60, 940, 60, 740))

    def test_default_bit_depth_is_16(self):
        image = field_image(FIELD_W, FIELD_H, FIELD, 3000, 50000)
        self.assertEqual(quorvel.auto_crop(image, FIELD_W, FIELD_H),
                         quorvel.auto_crop(image, FIELD_W, FIELD_H, bit_depth=16))

    def test_field_edges_are_found(self):
        image = field_image(FIELD_W, FIELD_H, FIELD, 3000, 50000)
        result = quorvel.auto_crop(image, FIELD_W, FIELD_H, 16)
        for got, edge in zip(result, FIELD):
            self.assertLessEqual(abs(got - edge), 6, result)
            self.assertEqual(got % 2, 0)

    def test_unmapped_samples_above_4095_find_nothing(self):
        # At depth 12 the samples are not mapped; the smoothing caps the inner ones
        # at 4095 but leaves the outermost rows and columns, and a sample above
        # 4095 there leaves no exposure threshold, so no candidate passes.
        image = field_image(FIELD_W, FIELD_H, FIELD, 5000, 50000)
        self.assertEqual(quorvel.auto_crop(image, FIELD_W, FIELD_H, 12), default_rect(FIELD_W, FIELD_H))
        self.assertNotEqual(quorvel.auto_crop(image, FIELD_W, FIELD_H, 16), default_rect(FIELD_W, FIELD_H))

    def test_tiny_and_empty_images(self):
        self.assertEqual(quorvel.auto_crop(uniform(1, 1), 1, 1), (60, -60, 60, -60))
        self.assertEqual(quorvel.auto_crop(array.array("H"), 0, 0), (60, -60, 60, -60))
        self.assertEqual(quorvel.auto_crop(array.array("H"), 0, 7), (60, -60, 60, -54))


class SameAsLibrary(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("QUORVEL_LIBRARY"):
            self.skipTest("QUORVEL_LIBRARY is not set")

    def test_field_images_at_each_depth(self):
        for depth, dark, bright in ((16, 3000, 50000), (15, 2000, 30000), (14, 1500, 12000),
                                    (12, 400, 3500), (14, 1500, 40000), (16, 3000, 65535)):
            with self.subTest(bit_depth=depth, bright=bright):
                image = field_image(FIELD_W, FIELD_H, FIELD, dark, bright)
                self.assertEqual(quorvel.auto_crop(image, FIELD_W, FIELD_H, depth),
                                 library_result(image, FIELD_W, FIELD_H, depth))

    def test_odd_size(self):
        image = field_image(777, 555, (101, 650, 77, 470), 500, 3900)
        self.assertEqual(quorvel.auto_crop(image, 777, 555, 12), library_result(image, 777, 555, 12))


class BufferForms(unittest.TestCase):
    def test_2d_memoryview_gives_its_size_rows_first(self):
        image = uniform(1000, 800)
        self.assertEqual(quorvel.auto_crop(as_2d(image, 1000, 800)), (60, 940, 60, 740))
        self.assertEqual(quorvel.auto_crop(as_2d(image, 800, 1000)), (60, 740, 60, 940))

    def test_2d_and_1d_agree_on_a_field_image(self):
        image = field_image(FIELD_W, FIELD_H, FIELD, 3000, 50000)
        self.assertEqual(quorvel.auto_crop(as_2d(image, FIELD_W, FIELD_H), bit_depth=16),
                         quorvel.auto_crop(image, FIELD_W, FIELD_H, 16))

    def test_2d_with_matching_width_and_height(self):
        image = uniform(300, 200)
        self.assertEqual(quorvel.auto_crop(as_2d(image, 300, 200), 300, 200), default_rect(300, 200))

    def test_read_only_bytes(self):
        data = bytes(uniform(300, 200))
        self.assertEqual(quorvel.auto_crop(memoryview(data).cast("H"), 300, 200), default_rect(300, 200))

    def test_threads_get_the_serial_result(self):
        image = field_image(FIELD_W, FIELD_H, FIELD, 3000, 50000)
        expected = quorvel.auto_crop(image, FIELD_W, FIELD_H)
        results = []

        def work():
            results.append(quorvel.auto_crop(image, FIELD_W, FIELD_H))

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [expected] * 4)

    @unittest.skipIf(numpy is None, "numpy is not installed")
    def test_numpy_arrays(self):
        image = numpy.full((800, 1000), 1000, dtype=numpy.uint16)
        self.assertEqual(quorvel.auto_crop(image), (60, 940, 60, 740))
        with self.assertRaises(ValueError):
            quorvel.auto_crop(image[:, ::2])
        with self.assertRaises(TypeError):
            quorvel.auto_crop(image.astype(numpy.float32))


class ArgumentErrors(unittest.TestCase):
    def test_not_uint16_samples(self):
        for bad in (None, 5, "text", [1, 2, 3, 4], b"\0\0\0\0", bytearray(4), array.array("h", [0] * 4),
                    array.array("I", [0] * 4), array.array("f", [0] * 4), array.array("B", [0] * 4)):
            with self.subTest(image=type(bad).__name__):
                with self.assertRaises(TypeError):
                    quorvel.auto_crop(bad, 2, 2)

    def test_1d_needs_width_and_height(self):
        with self.assertRaises(TypeError):
            quorvel.auto_crop(uniform(10, 10))
        with self.assertRaises(TypeError):
            quorvel.auto_crop(uniform(10, 10), 10)
        with self.assertRaises(TypeError):
            quorvel.auto_crop(uniform(10, 10), height=10)

    def test_size_must_match_the_buffer(self):
        image = uniform(100, 100)
        for width, height in ((100, 101), (101, 100), (99, 100), (1000, 1000), (2**16, 2**16)):
            with self.subTest(width=width, height=height):
                with self.assertRaises(ValueError):
                    quorvel.auto_crop(image, width, height)

    def test_sizes_out_of_range(self):
        image = uniform(10, 10)
        for width, height in ((-10, -10), (-1, 100), (100, -1), (2**31, 1), (1, 2**31), (2**64, 2**64),
                              (-2**70, 10)):
            with self.subTest(width=width, height=height):
                with self.assertRaises(ValueError):
                    quorvel.auto_crop(image, width, height)

    def test_size_and_depth_types(self):
        image = uniform(10, 10)
        with self.assertRaises(TypeError):
            quorvel.auto_crop(image, 10.0, 10)
        with self.assertRaises(TypeError):
            quorvel.auto_crop(image, 10, "10")
        with self.assertRaises(TypeError):
            quorvel.auto_crop(image, 10, 10, "16")
        with self.assertRaises(TypeError):
            quorvel.auto_crop(image, 10, 10, None)
        for depth in (2**31, INT32_MIN - 1, 2**100):
            with self.subTest(bit_depth=depth):
                with self.assertRaises(ValueError):
                    quorvel.auto_crop(image, 10, 10, depth)

    def test_2d_shape_disagrees_with_width_or_height(self):
        view = as_2d(uniform(30, 20), 30, 20)
        with self.assertRaises(ValueError):
            quorvel.auto_crop(view, 20, 30)
        with self.assertRaises(ValueError):
            quorvel.auto_crop(view, height=21)

    def test_layouts(self):
        image = uniform(8, 8)
        with self.assertRaises(ValueError):
            quorvel.auto_crop(memoryview(image)[::2], 4, 8)
        with self.assertRaises(ValueError):
            quorvel.auto_crop(memoryview(image).cast("B").cast("H", [2, 4, 8]))

    def test_unknown_and_missing_arguments(self):
        with self.assertRaises(TypeError):
            quorvel.auto_crop()
        with self.assertRaises(TypeError):
            quorvel.auto_crop(uniform(2, 2), 2, 2, 16, 0)
        with self.assertRaises(TypeError):
            quorvel.auto_crop(uniform(2, 2), 2, 2, depth=16)


if __name__ == "__main__":
    unittest.main()
