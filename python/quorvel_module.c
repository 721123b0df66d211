/*
 * The Python module quorvel: AutoCropDect for any buffer of uint16 samples.
 *
 * The C library reads width * height samples and validates nothing, so every
 * check that keeps the interpreter safe is made here, before the call: the
 * buffer's format, layout and length against the size it is called with.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "quorvel.h"

/* Converts an int argument into a signed 32-bit value within [low, INT32_MAX]. */
static int ToInt32(PyObject *value, const char *name, long long low, int32_t *out) {
    int overflow = 0;
    long long v;
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", name, Py_TYPE(value)->tp_name);
        return 0;
    }
    v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return 0;
    if (overflow != 0 || v < low || v > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "%s must be from %lld to %ld", name, low, (long)INT32_MAX);
        return 0;
    }
    *out = (int32_t)v;
    return 1;
}

static int IsNativeUint16(const Py_buffer *view) {
    static const char *const formats[] = {
        "H", "@H", "=H",
#if PY_LITTLE_ENDIAN
        "<H",
#else
        ">H",
#endif
    };
    size_t i;
    if (view->itemsize != 2 || view->format == NULL) return 0;
    for (i = 0; i < sizeof formats / sizeof formats[0]; ++i)
        if (strcmp(view->format, formats[i]) == 0) return 1;
    return 0;
}

/* Fills width and height from the buffer's shape and the arguments. */
static int ImageSize(const Py_buffer *view, PyObject *widthArg, PyObject *heightArg, int32_t *width,
                     int32_t *height) {
    const int haveWidth = widthArg != NULL && widthArg != Py_None;
    const int haveHeight = heightArg != NULL && heightArg != Py_None;
    if (haveWidth && !ToInt32(widthArg, "width", 0, width)) return 0;
    if (haveHeight && !ToInt32(heightArg, "height", 0, height)) return 0;

    if (view->ndim == 2) {
        /* Rows first, as numpy and memoryview.cast(shape=[h, w]) lay them out. */
        if (view->shape[0] > INT32_MAX || view->shape[1] > INT32_MAX) {
            PyErr_SetString(PyExc_ValueError, "image is too large");
            return 0;
        }
        if ((haveWidth && *width != view->shape[1]) || (haveHeight && *height != view->shape[0])) {
            PyErr_Format(PyExc_ValueError, "width and height do not match the image's shape (%zd rows, %zd columns)",
                         view->shape[0], view->shape[1]);
            return 0;
        }
        *height = (int32_t)view->shape[0];
        *width = (int32_t)view->shape[1];
        return 1;
    }
    if (view->ndim != 1) {
        PyErr_Format(PyExc_ValueError, "image must have 1 or 2 dimensions, not %d", view->ndim);
        return 0;
    }
    if (!haveWidth || !haveHeight) {
        PyErr_SetString(PyExc_TypeError, "a 1-D image needs width and height");
        return 0;
    }
    /* Both are at most INT32_MAX, so the product fits in 64 bits. */
    if ((long long)*width * (long long)*height != (long long)view->shape[0]) {
        PyErr_Format(PyExc_ValueError, "image has %zd samples, but width * height is %lld", view->shape[0],
                     (long long)*width * (long long)*height);
        return 0;
    }
    return 1;
}

static PyObject *AutoCrop(PyObject *self, PyObject *args, PyObject *kwargs) {
    static char *keywords[] = {"image", "width", "height", "bit_depth", NULL};
    static const uint16_t kNoSamples = 0;
    PyObject *image, *widthArg = Py_None, *heightArg = Py_None, *depthArg = NULL;
    int32_t width = 0, height = 0, bitDepth = 16, left = 0, right = 0, top = 0, bottom = 0;
    const uint16_t *samples;
    Py_buffer view;
    (void)self;

    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:auto_crop", keywords, &image, &widthArg, &heightArg,
                                     &depthArg))
        return NULL;
    if (depthArg != NULL && !ToInt32(depthArg, "bit_depth", INT32_MIN, &bitDepth)) return NULL;
    if (!PyObject_CheckBuffer(image)) {
        PyErr_Format(PyExc_TypeError, "image must support the buffer protocol (uint16 samples), not %.100s",
                     Py_TYPE(image)->tp_name);
        return NULL;
    }
    /* Strided is accepted here so that a non-contiguous image gets this module's
       own error rather than whatever its exporter says. */
    if (PyObject_GetBuffer(image, &view, PyBUF_RECORDS_RO) != 0) return NULL;
    if (!IsNativeUint16(&view)) {
        PyErr_Format(PyExc_TypeError, "image must hold uint16 samples (format 'H'), not format '%s'",
                     view.format != NULL ? view.format : "B");
        goto fail;
    }
    if (!PyBuffer_IsContiguous(&view, 'C')) {
        PyErr_SetString(PyExc_ValueError, "image must be C-contiguous");
        goto fail;
    }
    if (!ImageSize(&view, widthArg, heightArg, &width, &height)) goto fail;

    /* An empty buffer may have no address; the library takes a null image for
       an error, but an empty image is not one. */
    samples = view.buf != NULL ? (const uint16_t *)view.buf : &kNoSamples;
    Py_BEGIN_ALLOW_THREADS
    AutoCropDect(samples, width, height, &left, &right, &top, &bottom, bitDepth);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&view);
    return Py_BuildValue("(iiii)", (int)left, (int)right, (int)top, (int)bottom);

fail:
    PyBuffer_Release(&view);
    return NULL;
}

PyDoc_STRVAR(AutoCropDoc,
"auto_crop(image, width=None, height=None, bit_depth=16) -> (left, right, top, bottom)\n"
"\n"
"Find the exposed field of a radiograph: the rectangle bounded by the\n"
"collimator blade shadows, in pixels of the image, every value even.\n"
"\n"
"image is any C-contiguous buffer of native uint16 samples (format 'H'),\n"
"row-major, top row first, brighter where more exposed. A 2-D buffer (a numpy\n"
"array, or memoryview.cast('H', [height, width])) gives its own size; a 1-D one\n"
"(array.array('H'), memoryview(data).cast('H')) needs width and height.\n"
"bit_depth chooses the tone scale: above 14 the 16-bit table, 14 the 14-bit\n"
"table, 13 or less none (samples already on 0..4095).\n"
"\n"
"When no blade edge is found the result lies 60 pixels inside each edge.\n"
"The interpreter lock is released during the detection.");

static PyMethodDef Methods[] = {
    {"auto_crop", (PyCFunction)(void (*)(void))AutoCrop, METH_VARARGS | METH_KEYWORDS, AutoCropDoc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef Module = {
    PyModuleDef_HEAD_INIT, "quorvel", "Exposed-field detection for digital radiographs.", -1, Methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_quorvel(void) {
    PyObject *module = PyModule_Create(&Module);
    if (module == NULL) return NULL;
    if (PyModule_AddStringConstant(module, "__version__", QUORVEL_VERSION_STRING) != 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
