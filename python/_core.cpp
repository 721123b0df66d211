/*
 * quorvel._core: the compiled half of the Python package quorvel. It runs the
 * core's pipeline (RunPipeline, with its trace when asked) on any 2-D buffer of
 * 8- or 16-bit integer samples, turning them into the unsigned samples that
 * grow with exposure which the detector needs: uint8 widened, signed samples
 * moved up by 2^(bits - 1), display renditions inverted within the bit depth.
 * It also keeps auto_crop, the module's first function, which hands a uint16
 * buffer to AutoCropDect unchanged.
 *
 * The detector reads width * height samples and validates nothing, so every
 * check that keeps the interpreter safe is made here, before the call: the
 * buffer's format, dimensions and size. The interpreter lock is released while
 * samples are converted and the image is searched; the buffer stays held.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "boundary/internal_api.h"
#include "cli/inputs.h"
#include "cli/outputs.h"
#include "cli/report.h"
#include "io/dicom_guard.h"
#include "quorvel.h"
#include "worker/client.h"

namespace {

using quorvel::BorderCandidate;
using quorvel::CropRect;
using quorvel::Outcome;
using quorvel::PipelineTrace;
using quorvel::Status;

// ---- Buffers ------------------------------------------------------------------

// How one sample of a buffer is stored.
struct SampleFormat {
    int bytes = 0;  // 1 or 2
    bool isSigned = false;
    bool swapped = false;   // 2 bytes in the other byte order than this machine's
    const char* name = "";  // for messages: uint8, int8, uint16, int16
};

// The struct-module format of an integer of at most 16 bits, or false. A byte
// order prefix other than this machine's marks 16-bit samples as swapped.
bool ParseFormat(const char* format, Py_ssize_t itemsize, SampleFormat* out) {
    if (format == nullptr) format = "B";
    bool foreign = false;
    switch (*format) {
        case '@':
        case '=':
            ++format;
            break;
        case '<':
            // PY_LITTLE_ENDIAN is 1 or 0, so '<' is foreign on a big-endian machine and '>' or '!'
            // on a little-endian one. The flag matters for 'H' and 'h'; the one-byte cases below
            // drop it.
            foreign = !PY_LITTLE_ENDIAN;
            ++format;
            break;
        case '>':
        case '!':
            foreign = PY_LITTLE_ENDIAN;
            ++format;
            break;
        default:
            break;
    }
    // Exactly one character may follow the prefix: "<H" passes, while "<", "2H" and "HH" are
    // refused. The first test also keeps format[1] from being read past the terminator.
    if (format[0] == '\0' || format[1] != '\0') return false;
    switch (format[0]) {
        case 'B':
            *out = {1, false, false, "uint8"};
            break;
        case 'b':
            *out = {1, true, false, "int8"};
            break;
        case 'H':
            *out = {2, false, foreign, "uint16"};
            break;
        case 'h':
            *out = {2, true, foreign, "int16"};
            break;
        default:
            return false;
    }
    // The exporter's item size has to agree with the letter, because Sample() reads out->bytes
    // bytes from the address of an item.
    return itemsize == out->bytes;
}

// Why a format is refused, for the TypeError.
std::string FormatProblem(const char* format, Py_ssize_t itemsize) {
    // Looks at the last character, so a prefix does not hide the type: "<f" is described as
    // floating-point. A wide integer letter is described by its size, so an itemsize of 4 gives
    // "32-bit integers"; anything else is quoted as it came.
    const std::string f = format != nullptr ? format : "B";
    const char kind = f.empty() ? '?' : f.back();
    std::string what = "format '" + f + "'";
    if (kind == 'e' || kind == 'f' || kind == 'd')
        what = "floating-point samples (" + what + "); convert them to integers of the image's bit depth first";
    else if (itemsize > 2 && std::strchr("iIlLqQnN", kind) != nullptr)
        what = std::to_string(itemsize * 8) + "-bit integers (" + what +
               "); convert them to uint16 (samples of at most 16 bits)";
    return "image must hold unsigned or signed integers of 8 or 16 bits (uint8, int8, uint16, int16), not " + what;
}

// The samples the detector reads, made from a 2-D buffer.
struct Conversion {
    // Address of the sample at row 0, column 0. The memory belongs to the buffer view, which must
    // stay held while Fill() or the detector reads through this pointer.
    const char* base = nullptr;
    // Steps in bytes, not samples, from one row or column to the next. They may be negative, as in
    // a flipped numpy array, so offsets from base are computed in signed Py_ssize_t.
    Py_ssize_t rowStride = 0, colStride = 0;
    std::int32_t width = 0, height = 0;
    SampleFormat format;
    // Number of significant bits: it sets the offset for signed samples and the full scale for
    // inversion. Detect() replaces 16 by the storage width or by the caller's bit_depth.
    int bitDepth = 16;
    bool invert = false;

    // True when the buffer's own memory is already what the detector needs.
    bool Direct() const {
        // Samples must be native unsigned words packed without gaps. The row stride is not
        // compared for an image of one row or none, since no second row is reached with it; for
        // 100 columns and more rows it has to be 200, and a padded row of 208 leads to a copy.
        return format.bytes == 2 && !format.isSigned && !format.swapped && !invert && colStride == 2 &&
               (height <= 1 || rowStride == Py_ssize_t(width) * 2);
    }

    // Works in a fixed order: widen, move signed values up, then invert, because the inversion
    // expects a value that is not negative. With 8 bits, int8 -1 becomes 127 and, inverted, 128.
    std::uint16_t Sample(const char* p) const {
        std::int32_t v;
        if (format.bytes == 1) {
            v = format.isSigned ? std::int32_t(static_cast<signed char>(*p))
                                : std::int32_t(static_cast<unsigned char>(*p));
        } else {
            // Copied as bytes because a strided buffer may place a word at an odd address, where
            // reading it through a uint16_t pointer is undefined.
            unsigned char b[2];
            std::memcpy(b, p, 2);
            if (format.swapped) std::swap(b[0], b[1]);
            std::uint16_t word;
            std::memcpy(&word, b, 2);
            // The cast to int16_t restores the sign from the word's bits: 0xFFFF is -1 when signed
            // and 65535 when not.
            v = format.isSigned ? std::int32_t(static_cast<std::int16_t>(word)) : std::int32_t(word);
        }
        // Signed samples move up by half the range, which keeps their order;
        // one below the range counts as its minimum.
        if (format.isSigned) v = std::max<std::int32_t>(0, v + (std::int32_t{1} << (bitDepth - 1)));
        // A display rendition is inverted within the bit depth; samples above
        // it count as full scale, so they become 0 rather than wrapping.
        if (invert) {
            // At 12 bits top is 4095: 100 becomes 3995, and 5000 is first limited to 4095 and
            // becomes 0.
            const std::int32_t top = (std::int32_t{1} << bitDepth) - 1;
            v = top - std::min(v, top);
        }
        // Fits in 16 bits: the largest cases are 65535 from uint16 and 32767 + 32768 from int16 at
        // 16 bits.
        return std::uint16_t(v);
    }

    // Writes the image row by row without gaps, whatever the strides were. out must have room for
    // width * height samples; Detect() sizes its vector so and skips the call for an empty image.
    void Fill(std::uint16_t* out) const {
        for (std::int32_t y = 0; y < height; ++y) {
            const char* row = base + Py_ssize_t(y) * rowStride;
            for (std::int32_t x = 0; x < width; ++x) *out++ = Sample(row + Py_ssize_t(x) * colStride);
        }
    }
};

// ---- Values -------------------------------------------------------------------

// Converts an int argument into a value within [low, high].
bool ToLongLong(PyObject* value, const char* name, long long low, long long high, long long* out) {
    // Python's bool is a subclass of int, so True would pass the first test and has to be refused
    // by name.
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is both a valid value and the error mark, so the pending exception decides between them.
    if (v == -1 && PyErr_Occurred()) return false;
    // An int too big for long long sets overflow instead of raising, so it gets the same range
    // message as other values outside the limits. %R prints the original object, as v does not
    // hold it then.
    if (overflow != 0 || v < low || v > high) {
        PyErr_Format(PyExc_ValueError, "%s must be from %lld to %lld, not %R", name, low, high, value);
        return false;
    }
    *out = v;
    return true;
}

// Converts an int argument into a signed 32-bit value within [low, high].
bool ToInt32(PyObject* value, const char* name, long long low, long long high, std::int32_t* out) {
    long long v = 0;
    if (!ToLongLong(value, name, low, high, &v)) return false;
    *out = std::int32_t(v);
    return true;
}

// A new reference to a dict built from key/value pairs whose values are new
// references (stolen, also on failure); null with an exception set.
PyObject* Dict(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    // The values are created before this call starts, so some of them may be null. The loop runs
    // to its end even after a failure, because the remaining values still have to be released.
    PyObject* dict = PyDict_New();
    bool ok = dict != nullptr;
    for (const auto& [key, value] : items) {
        // A null value means its constructor failed and left an exception set; it turns the whole
        // dict into a failure. PyDict_SetItemString takes a reference of its own, so ours is
        // dropped next.
        if (ok && (value == nullptr || PyDict_SetItemString(dict, key, value) != 0)) ok = false;
        Py_XDECREF(value);
    }
    if (!ok) Py_CLEAR(dict);
    return dict;
}

PyObject* Int(long v) { return PyLong_FromLong(v); }
PyObject* Bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* Float(double v) { return PyFloat_FromDouble(v); }
PyObject* Str(const char* v) { return PyUnicode_FromString(v); }
// Returns a counted reference, as Dict(), SetItem() and the N format of Py_BuildValue give up one
// for each value they receive.
PyObject* None() {
    Py_INCREF(Py_None);
    return Py_None;
}

// Takes over the reference to value, on failure too, so a constructor call can be written in place
// as the argument; a null from it gives false with its exception kept.
bool SetItem(PyObject* dict, const char* key, PyObject* value) {
    const bool ok = value != nullptr && PyDict_SetItemString(dict, key, value) == 0;
    Py_XDECREF(value);
    return ok;
}

bool Append(PyObject* list, PyObject* value) {
    const bool ok = value != nullptr && PyList_Append(list, value) == 0;
    Py_XDECREF(value);
    return ok;
}

PyObject* RectDict(const CropRect& r) {
    return Dict({{"left", Int(r.left)}, {"top", Int(r.top)}, {"right", Int(r.right)}, {"bottom", Int(r.bottom)}});
}

PyObject* LineDict(const BorderCandidate& c) {
    return Dict({{"angle", Int(c.angle)},
                 {"distance", Int(c.distance)},
                 {"position", Int(c.position)},
                 {"band", Str(quorvel::tool::BandName(c.angle))}});
}

// The trace as plain data, with the keys, nesting and nulls of the tool's json
// report: every field present, None where it does not apply.
PyObject* TraceData(const PipelineTrace& t) {
    // Fills the flat fields first, then builds the candidate and pass lists and attaches them at
    // the end. When the detection did not complete, the three measured values are None rather than
    // the numbers left in the trace.
    const quorvel::DetectionTrace& d = t.detection;
    PyObject* out = Dict({{"cols", Int(t.cols)},
                          {"rows", Int(t.rows)},
                          {"threshold", Int(t.threshold)},
                          {"completed", Bool(d.completed)},
                          {"radius", d.completed ? Int(d.radius) : None()},
                          {"mean_magnitude", d.completed ? Float(d.meanMagnitude) : None()},
                          {"total_vote", d.completed ? Float(d.totalVote) : None()}});
    if (out == nullptr) return nullptr;
    PyObject* candidates = PyList_New(0);
    PyObject* passes = PyList_New(0);
    bool ok = candidates != nullptr && passes != nullptr;
    // A detector that stopped early has no lines to show; the lists stay empty.
    for (std::size_t i = 0; ok && d.completed && i < d.candidates.size(); ++i)
        ok = Append(candidates, LineDict(d.candidates[i]));
    // Passes count from 1 while the arrays of the trace count from 0, hence pass - 1 below. The
    // selection steps lie in one list, which is scanned again for each pass to pick out those of
    // that pass in their order.
    for (int pass = 1; ok && d.completed && pass <= 5; ++pass) {
        PyObject* steps = PyList_New(0);
        ok = steps != nullptr;
        for (const quorvel::SelectionStep& s : d.selection.steps) {
            if (!ok) break;
            if (s.pass != pass) continue;
            PyObject* step = LineDict(s.line);
            ok = step != nullptr && SetItem(step, "in_image", Bool(s.inImage)) &&
                 SetItem(step, "exposed", Int(s.exposed)) && SetItem(step, "region_size", Int(s.regionSize)) &&
                 SetItem(step, "outside_passed", Bool(s.outsidePassed)) &&
                 SetItem(step, "score", s.outsidePassed ? Float(s.score) : None()) &&
                 SetItem(step, "best_before", Float(s.best)) && SetItem(step, "won", Bool(s.won));
            // The step goes to Append() even when setting a field failed, so that its reference is
            // released; the && ok afterwards keeps that failure from being covered by a successful
            // append.
            if (step != nullptr) ok = Append(steps, step) && ok;
        }
        if (!ok) {
            Py_XDECREF(steps);
            break;
        }
        const quorvel::Band& band = quorvel::BandOf(quorvel::kSelectionPasses[pass - 1]);
        // Hands steps over to Dict(), which releases it on failure as well, so the loop has
        // nothing left to clean up after this call.
        ok = Append(passes, Dict({{"pass", Int(pass)},
                                  {"border", Str(band.name)},
                                  {"baseline", Float(d.selection.baseline[pass - 1])},
                                  {"steps", steps},
                                  {"after", RectDict(d.selection.after[pass - 1])}}));
    }
    if (ok) {
        ok = PyDict_SetItemString(out, "candidates", candidates) == 0 &&
             PyDict_SetItemString(out, "passes", passes) == 0;
    }
    Py_XDECREF(candidates);
    Py_XDECREF(passes);
    if (!ok) Py_CLEAR(out);
    return out;
}

// A buffer view of an image, taken with strides and read-only, and released
// when it goes out of scope.
class HeldBuffer {
public:
    HeldBuffer() = default;
    // Not copyable, because two copies would each release the same view.
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        // A view that was not obtained must not be released, which is what held_ records; this
        // covers the early returns of Detect() and AutoCrop().
        if (held_) PyBuffer_Release(&view);
    }
    bool Get(PyObject* object) {
        // Asks for format and strides without demanding write access. Call it once per object: a
        // second success would overwrite a view that still has to be released.
        held_ = PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) == 0;
        return held_;
    }
    Py_buffer view{};

private:
    bool held_ = false;
};

// ---- detect -------------------------------------------------------------------

PyObject* Detect(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"image", "bit_depth", "invert", "trace", nullptr};
    PyObject *image = nullptr, *depthArg = Py_None;
    int invert = 0, wantTrace = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Opp:detect", const_cast<char**>(keywords), &image, &depthArg,
                                     &invert, &wantTrace))
        return nullptr;
    if (!PyObject_CheckBuffer(image)) {
        PyErr_Format(PyExc_TypeError, "image must be a 2-D array or buffer of integer samples, not %.100s",
                     Py_TYPE(image)->tp_name);
        return nullptr;
    }
    // Strided and read-only buffers are accepted: any layout is read in place.
    HeldBuffer held;
    if (!held.Get(image)) return nullptr;
    const Py_buffer& view = held.view;

    Conversion c;
    // The sample type is judged before the dimensions, so a 3-D float array is reported for its
    // type.
    if (!ParseFormat(view.format, view.itemsize, &c.format)) {
        PyErr_SetString(PyExc_TypeError, FormatProblem(view.format, view.itemsize).c_str());
        return nullptr;
    }
    if (view.ndim != 2) {
        if (view.ndim == 3)
            PyErr_Format(PyExc_ValueError,
                         "image must have 2 dimensions (rows, columns), not 3; pass one frame, e.g. image[0] of %zd",
                         view.shape[0]);
        else
            PyErr_Format(PyExc_ValueError, "image must have 2 dimensions (rows, columns), not %d", view.ndim);
        return nullptr;
    }
    // Without bit_depth the storage width counts: 8 for uint8 and int8, 16 for the others. A given
    // depth replaces it and changes how signed or inverted samples are mapped.
    c.bitDepth = c.format.bytes * 8;
    if (depthArg != Py_None && !ToInt32(depthArg, "bit_depth", 1, 16, &c.bitDepth)) return nullptr;
    // Has to come before the casts to 32 bits below, which would otherwise cut a larger shape down
    // to a wrong size.
    if (view.shape[0] > INT32_MAX || view.shape[1] > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "image of %zd x %zd pixels is too large for the detector", view.shape[1],
                     view.shape[0]);
        return nullptr;
    }
    c.height = std::int32_t(view.shape[0]);
    c.width = std::int32_t(view.shape[1]);
    // The library refuses this size before reading anything; a copy of such an
    // image is not even made.
    if (std::uint64_t(c.width / 2) * std::uint64_t(c.height / 2) >= quorvel::kMaxElements) {
        // Halving rounds down and the product is formed in 64 bits, so it cannot wrap. 65536 x
        // 32768 gives 32768 * 16384, exactly 2^29, and is refused.
        PyErr_Format(PyExc_ValueError,
                     "image of %d x %d pixels is too large for the detector: (width / 2) * (height / 2) must be "
                     "below 2^29",
                     c.width, c.height);
        return nullptr;
    }
    c.base = static_cast<const char*>(view.buf);
    // A view without strides is packed in C order: 100 columns of uint16 then give a row stride of
    // 200 bytes and a column stride of 2.
    c.rowStride = view.strides != nullptr ? view.strides[0] : Py_ssize_t(c.width) * c.format.bytes;
    c.colStride = view.strides != nullptr ? view.strides[1] : c.format.bytes;
    c.invert = invert != 0;

    static const std::uint16_t kNoSamples = 0;
    // Declared outside the block that the thread macros open, because the outcome, the trace and
    // the two flags are read after it closes.
    std::vector<std::uint16_t> converted;
    PipelineTrace trace;
    Outcome outcome;
    bool outOfMemory = false, failed = false;
    // No Python call may be made until the lock is back, and an exception leaving this block would
    // skip taking it again. Failures are therefore noted in flags here and raised as Python errors
    // after Py_END_ALLOW_THREADS.
    Py_BEGIN_ALLOW_THREADS try {
        const std::uint16_t* samples = &kNoSamples;
        // Three cases: memory already in the right form is read in place, other images are
        // converted into a packed copy, and an image without pixels keeps the address of
        // kNoSamples.
        if (c.Direct()) {
            if (c.base != nullptr) samples = reinterpret_cast<const std::uint16_t*>(c.base);
        } else if (c.width > 0 && c.height > 0) {
            converted.resize(std::size_t(c.width) * std::size_t(c.height));
            c.Fill(converted.data());
            samples = converted.data();
        }
        outcome = quorvel::RunPipeline(samples, c.width, c.height, c.bitDepth, quorvel::DefaultStorage(),
                                       wantTrace ? &trace : nullptr);
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    } catch (...) {
        failed = true;
    }
    Py_END_ALLOW_THREADS

        if (failed) {
        PyErr_SetString(PyExc_RuntimeError, "the detector failed unexpectedly");
        return nullptr;
    }
    // Running out of memory shows in two ways: as bad_alloc, for instance from the vector of the
    // copy, or as a status returned by the pipeline.
    if (outOfMemory || outcome.status == Status::OutOfStorage) {
        PyErr_SetString(PyExc_MemoryError, "the detector could not obtain its working storage (out of memory)");
        return nullptr;
    }
    if (outcome.status != Status::Ok) {
        PyErr_Format(PyExc_ValueError, "the library refused the image (%s)", quorvel::StatusName(outcome.status));
        return nullptr;
    }
    const CropRect& r = outcome.rect;
    // The message is the tool's, so that a batch reads the same from both.
    if (r.right <= r.left || r.bottom <= r.top) {
        PyErr_Format(PyExc_ValueError,
                     "no usable rectangle (left %d, right %d, top %d, bottom %d): the detector needs at least %d x %d "
                     "pixels",
                     int(r.left), int(r.right), int(r.top), int(r.bottom), int(quorvel::kMinUsableSize),
                     int(quorvel::kMinUsableSize));
        return nullptr;
    }
    PyObject* traceData = Py_None;
    Py_INCREF(Py_None);
    if (wantTrace) {
        Py_DECREF(Py_None);
        traceData = TraceData(trace);
        if (traceData == nullptr) return nullptr;
    }
    const quorvel::BorderFlags& f = outcome.found;
    // N takes over the references it is given, so the flags and the trace need no release
    // afterwards; i copies plain ints.
    return Py_BuildValue("(iiii)(NNNN)iN", int(r.left), int(r.top), int(r.right), int(r.bottom), Bool(f.left),
                         Bool(f.top), Bool(f.right), Bool(f.bottom), c.bitDepth, traceData);
}

PyDoc_STRVAR(DetectDoc,
             "detect($module, /, image, bit_depth=None, invert=False, trace=False)\n--\n\n"
             "The pipeline on a 2-D buffer of uint8, int8, uint16 or int16 samples.\n"
             "\n"
             "Returns ((left, top, right, bottom), (found_left, found_top, found_right,\n"
             "found_bottom), bit_depth, trace or None). Raises TypeError for other sample\n"
             "types, ValueError for other dimensions, a bit depth outside 1 to 16, an\n"
             "image too large for the detector or too small for a usable rectangle.\n"
             "quorvel.detect is the documented interface.");

// ---- Reports --------------------------------------------------------------------
// The tool's own report writer formats the rows of Python's batches, so that
// `python -m quorvel crop` and `quorvel crop` print the same bytes.

using quorvel::tool::BorderRule;
using quorvel::tool::FileResult;
using quorvel::tool::ReportFormat;

// A str (encoded as the file system encodes names, so that a name read from
// a directory comes back as its own bytes) or bytes; false with an exception.
bool ToBytes(PyObject* value, const char* name, std::string* out) {
    PyObject* bytes = nullptr;
    if (PyUnicode_Check(value)) {
        bytes = PyUnicode_EncodeFSDefault(value);
        if (bytes == nullptr) return false;
    } else if (PyBytes_Check(value)) {
        bytes = value;
        Py_INCREF(bytes);
    } else {
        PyErr_Format(PyExc_TypeError, "%s must be str or bytes, not %.100s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    out->assign(PyBytes_AS_STRING(bytes), std::size_t(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return true;
}

// The row's value for key, borrowed; None when absent (pandas' missing values
// too, which are not None but are not the types asked for either).
PyObject* Field(PyObject* row, const char* key) {
    // A row that is not a mapping and a lookup that raises are both treated as a missing cell, and
    // the exception is cleared, so the callers see None for them.
    PyObject* value = PyMapping_Check(row) ? PyMapping_GetItemString(row, key) : nullptr;
    if (value == nullptr) {
        PyErr_Clear();
        return Py_None;
    }
    // The row keeps the value alive for as long as the caller looks at it.
    Py_DECREF(value);
    return value;
}

bool Missing(PyObject* value) {
    if (value == Py_None) return true;
    // pandas.NA and float('nan') stand for a missing cell.
    if (PyFloat_Check(value)) return PyFloat_AS_DOUBLE(value) != PyFloat_AS_DOUBLE(value);
    return std::strcmp(Py_TYPE(value)->tp_name, "NAType") == 0;
}

bool TextField(PyObject* row, const char* key, std::string* out, bool* present = nullptr) {
    PyObject* value = Field(row, key);
    // Lets ResultOf() tell an absent value from an empty string, as both leave a fresh *out empty
    // and both return true.
    if (present != nullptr) *present = !Missing(value);
    if (Missing(value)) return true;
    return ToBytes(value, key, out);
}

// A missing cell succeeds and leaves *out as it was, so the result keeps its default.
bool IntField(PyObject* row, const char* key, std::int32_t* out) {
    PyObject* value = Field(row, key);
    if (Missing(value)) return true;
    // Accepts integer types other than int, such as numpy's, by their __index__; a float has none,
    // so 512.0 raises a TypeError.
    PyObject* number = PyNumber_Index(value);
    if (number == nullptr) return false;
    const bool ok = ToInt32(number, key, INT32_MIN, INT32_MAX, out);
    Py_DECREF(number);
    return ok;
}

// Gives the position of text in names. Several callers cast that number to an enumeration, so the
// order of their lists has to match the order of the enumerators.
bool ChooseName(const std::string& text, const char* key, std::initializer_list<const char*> names, int* out) {
    int i = 0;
    for (const char* name : names) {
        if (text == name) {
            *out = i;
            return true;
        }
        ++i;
    }
    PyErr_Format(PyExc_ValueError, "%s '%.100s' is not one the report knows", key, text.c_str());
    return false;
}

// A list of str items, or of (kind, path) pairs.
bool ListField(PyObject* row, const char* key, bool pairs, std::vector<std::pair<std::string, std::string>>* out) {
    // With pairs false the texts land in second and first stays empty, so one element type serves
    // both shapes. A missing cell gives success and adds nothing.
    PyObject* value = Field(row, key);
    if (Missing(value)) return true;
    // A string is itself a sequence and would otherwise be split into one entry per character.
    if (PyUnicode_Check(value) || PyBytes_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a list, not a string", key);
        return false;
    }
    PyObject* items = PySequence_Fast(value, "the list of a report row");
    if (items == nullptr) return false;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(items); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items, i);
        std::pair<std::string, std::string> entry;
        if (!pairs) {
            ok = ToBytes(item, key, &entry.second);
        } else if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_TypeError, "%s must hold (kind, path) pairs", key);
            ok = false;
        } else {
            ok = ToBytes(PyTuple_GET_ITEM(item, 0), key, &entry.first) &&
                 ToBytes(PyTuple_GET_ITEM(item, 1), key, &entry.second);
        }
        if (ok) out->push_back(std::move(entry));
    }
    Py_DECREF(items);
    return ok;
}

// A report row as Python's batches make it (the keys of quorvel.COLUMNS, with
// outputs a list of (kind, path) and notes a list of strings) as the tool's
// FileResult.
bool ResultOf(PyObject* row, FileResult* r) {
    // Reads the row in the order plain cells, image, box, lists, and stops at the first bad value
    // with its exception set. Missing cells keep the defaults of a fresh FileResult, which is why
    // callers pass a new one.
    std::string status, format, polarity;
    bool haveFormat = false;
    if (!TextField(row, "file", &r->path) || !TextField(row, "status", &status) ||
        !TextField(row, "error", &r->error) || !TextField(row, "format", &format, &haveFormat) ||
        !TextField(row, "polarity", &polarity) || !TextField(row, "polarity_source", &r->polarityReason) ||
        !IntField(row, "width", &r->width) || !IntField(row, "height", &r->height) ||
        !IntField(row, "bit_depth", &r->bitDepth))
        return false;
    r->ok = status == "ok";
    // The format cell alone decides whether the row has an image, so a failed row can still report
    // one.
    r->haveImage = haveFormat;
    int choice = 0;
    if (haveFormat) {
        // The position is cast to Format below, so these names must stay in the order of its
        // enumerators. A present format also makes polarity required, since an empty text is not
        // in the next list.
        if (!ChooseName(format, "format", {"DICOM", "PNG", "TIFF", "PGM", "raw"}, &choice)) return false;
        r->format = quorvel::tool::Format(choice);
        if (!ChooseName(polarity, "polarity", {"exposure", "display"}, &choice)) return false;
        r->polarity = choice == 0 ? quorvel::tool::Polarity::Exposure : quorvel::tool::Polarity::Display;
    }
    // Both are needed: a row with another status gets no box even if it holds coordinates, and
    // left stands for the four of them.
    r->haveBox = r->ok && !Missing(Field(row, "left"));
    if (r->haveBox) {
        if (!IntField(row, "left", &r->box.left) || !IntField(row, "top", &r->box.top) ||
            !IntField(row, "right", &r->box.right) || !IntField(row, "bottom", &r->box.bottom))
            return false;
        static const char* const kSides[4] = {"left", "top", "right", "bottom"};
        // found, rules and kSides run in the same order, so index i means the same side in all
        // three and the loop can build the keys found_left, rule_left and so on.
        bool* found[4] = {&r->found.left, &r->found.top, &r->found.right, &r->found.bottom};
        BorderRule* rules[4] = {&r->rules.left, &r->rules.top, &r->rules.right, &r->rules.bottom};
        for (int i = 0; i < 4; ++i) {
            const std::string foundKey = std::string("found_") + kSides[i];
            const std::string ruleKey = std::string("rule_") + kSides[i];
            // An absent flag reads as None and so as false. A value whose truth cannot be told,
            // such as pandas.NA, raises and gives -1.
            const int truth = PyObject_IsTrue(Field(row, foundKey.c_str()));
            if (truth < 0) return false;
            *found[i] = truth == 1;
            // The rule has no default once there is a box: a missing cell leaves this string
            // empty, and ChooseName() refuses it.
            std::string rule;
            if (!TextField(row, ruleKey.c_str(), &rule) ||
                !ChooseName(rule, ruleKey.c_str(), {"line", "inset", "edge", "hand"}, &choice))
                return false;
            *rules[i] = BorderRule(choice);
        }
    }
    std::vector<std::pair<std::string, std::string>> notes;
    if (!ListField(row, "outputs", true, &r->outputs) || !ListField(row, "notes", false, &notes)) return false;
    for (auto& note : notes) r->notes.push_back(std::move(note.second));
    return true;
}

PyObject* Bytes(const std::string& text) { return PyBytes_FromStringAndSize(text.data(), Py_ssize_t(text.size())); }

PyObject* Report(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"row", "format", nullptr};
    PyObject* row = nullptr;
    const char* format = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os:report", const_cast<char**>(keywords), &row, &format))
        return nullptr;
    int choice = 0;
    if (!ChooseName(format, "format", {"text", "json", "csv"}, &choice)) return nullptr;
    FileResult result;
    if (!ResultOf(row, &result)) return nullptr;
    // A C++ exception must not pass into the interpreter, which is C code, so it becomes a
    // ValueError here.
    try {
        return Bytes(quorvel::tool::FormatReport(result, ReportFormat(choice)));
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return nullptr;
    }
}

PyDoc_STRVAR(ReportDoc,
             "report($module, /, row, format)\n--\n\n"
             "The tool's report of one file (format 'text', 'json' or 'csv') as bytes.\n"
             "row has the keys of quorvel.COLUMNS, outputs as (kind, path) pairs and\n"
             "notes as a list of strings.");

PyObject* CsvCells(PyObject*, PyObject* row) {
    FileResult result;
    if (!ResultOf(row, &result)) return nullptr;
    PyObject* out = PyList_New(0);
    if (out == nullptr) return nullptr;
    try {
        for (const std::string& cell : quorvel::tool::CsvCells(result)) {
            // Decodes with the file system's encoding, the inverse of ToBytes(), so a file name
            // that is not valid text comes back as Python gave it. Append() takes the new string
            // over, and a null one counts as failure.
            if (!Append(out, PyUnicode_DecodeFSDefaultAndSize(cell.data(), Py_ssize_t(cell.size())))) {
                Py_DECREF(out);
                return nullptr;
            }
        }
    } catch (const std::exception& e) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_ValueError, e.what());
        return nullptr;
    }
    return out;
}

PyDoc_STRVAR(CsvCellsDoc,
             "csv_cells($module, row, /)\n--\n\n"
             "The cells of the tool's csv row of one file, unquoted, as str.");

PyObject* CsvHeader(PyObject*, PyObject*) { return Bytes(quorvel::tool::CsvHeader()); }

PyObject* ErrorLine(PyObject*, PyObject* args) {
    PyObject *path = nullptr, *message = nullptr;
    if (!PyArg_ParseTuple(args, "OO:error_line", &path, &message)) return nullptr;
    std::string p, m;
    if (!ToBytes(path, "path", &p) || !ToBytes(message, "message", &m)) return nullptr;
    return Bytes(quorvel::tool::ErrorLine(p, m));
}

// ---- The contained worker -----------------------------------------------------
// Every file and every dataset's bytes are decoded, detected and written by the
// tool's worker executable, one child process per request under the request's
// limits; nothing in this module decodes an image. A hostile file ends only
// its child, and its failure comes back as the tool's words.

namespace worker = quorvel::worker;

std::mutex clientMutex;
worker::Client* sharedClient = nullptr;

// The one client of this process, made on first use: the worker named by
// QUORVEL_WORKER, or the one beside this module (the wheel's), or the tool's
// installed one. A process forked from this one (a process pool) starts its own.
worker::Client& Client() {
    std::lock_guard<std::mutex> lock(clientMutex);
    if (sharedClient == nullptr) {
        worker::ClientOptions options;
        // Read at first use; later changes to the variable have no effect in this process. When it
        // is not set, the path stays at the option's default and the client looks for the worker
        // itself.
        if (const char* path = std::getenv("QUORVEL_WORKER")) options.workerPath = path;
        // Kept for the life of the process: its worker ends with the process.
        sharedClient = new worker::Client(options);
    }
    return *sharedClient;
}

PyObject* FsStr(const std::string& text) {
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), Py_ssize_t(text.size()));
}

bool OptionalInt(PyObject* value, const char* name, long long low, long long high, std::int32_t* out) {
    // Null means the argument was left out and None that it was passed as such; both leave *out at
    // the value the caller put there.
    if (value == nullptr || value == Py_None) return true;
    return ToInt32(value, name, low, high, out);
}

bool ToUint64(PyObject* value, const char* name, long long low, long long high, std::uint64_t* out) {
    long long v = 0;
    // low must not be negative, or the cast below could turn a negative value into a huge one; the
    // callers start at 1 or 16.
    if (!ToLongLong(value, name, low, high, &v)) return false;
    *out = std::uint64_t(v);
    return true;
}

// The counterpart of ChooseName() for a Python object: it adds the type check and gives the
// position in names, which the callers map to enumerators one by one.
bool Choose(PyObject* value, const char* name, std::initializer_list<const char*> names, int* out) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a str, not %.100s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    const char* text = PyUnicode_AsUTF8(value);
    if (text == nullptr) return false;
    int i = 0;
    for (const char* candidate : names) {
        if (std::strcmp(text, candidate) == 0) {
            *out = i;
            return true;
        }
        ++i;
    }
    PyErr_Format(PyExc_ValueError, "%s %R is not one of the choices", name, value);
    return false;
}

PyObject* RulesTuple(const quorvel::tool::BorderRules& r) {
    return Py_BuildValue("(NNNN)", Str(quorvel::tool::RuleName(r.left)), Str(quorvel::tool::RuleName(r.top)),
                         Str(quorvel::tool::RuleName(r.right)), Str(quorvel::tool::RuleName(r.bottom)));
}

// Builds the nested parts first and joins them in one Dict() at the end, which takes over their
// references. Returns null with an exception set if a part cannot be made.
PyObject* AnswerData(const worker::Answer& a) {
    PyObject* image = None();
    if (a.haveImage) {
        Py_DECREF(image);
        const quorvel::tool::Image& im = a.loaded.image;
        PyObject* samples = None();
        if (!im.samples.empty()) {
            Py_DECREF(samples);
            // Two bytes per sample in this machine's byte order: 1000 samples give 2000 bytes.
            samples = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(im.samples.data()),
                                                Py_ssize_t(im.samples.size() * sizeof(std::uint16_t)));
        }
        image =
            Dict({{"format", Str(quorvel::tool::FormatName(im.format))},
                  {"width", Int(im.width)},
                  {"height", Int(im.height)},
                  {"bit_depth", Int(im.bitDepth)},
                  {"polarity", Str(im.nativePolarity == quorvel::tool::Polarity::Exposure ? "exposure" : "display")},
                  {"polarity_source", FsStr(im.polarityReason)},
                  {"full_scale", PyLong_FromUnsignedLong(a.loaded.fullScale)},
                  {"samples", samples}});
        if (image == nullptr) return nullptr;
    }
    PyObject* outputs = PyList_New(0);
    PyObject* notes = PyList_New(0);
    bool ok = outputs != nullptr && notes != nullptr;
    for (std::size_t i = 0; ok && i < a.outputs.size(); ++i) {
        const worker::OutputResult& o = a.outputs[i];
        ok = Append(
            outputs,
            Dict({{"kind", Str(worker::OutputKindName(o.kind))}, {"path", FsStr(o.path)}, {"bytes", Bytes(o.bytes)}}));
    }
    for (std::size_t i = 0; ok && i < a.notes.size(); ++i) ok = Append(notes, FsStr(a.notes[i]));
    // Either list may be null here, hence XDECREF; image is the dict or None and is not null.
    if (!ok) {
        Py_XDECREF(outputs);
        Py_XDECREF(notes);
        Py_DECREF(image);
        return nullptr;
    }
    // Without a box the fields box, found and rules are None together, so zeros cannot be taken
    // for a rectangle.
    const bool box = a.haveBox;
    const quorvel::BorderFlags& f = a.found;
    // failure is passed as the enumeration's number, and an answer with no stage gives an empty
    // text. The depth and polarity at this level are the answer's; those inside image belong to
    // the loaded image.
    return Dict(
        {{"ok", Bool(a.ok)},
         {"failure", Int(int(a.failure))},
         {"stage", Str(a.stage == worker::Stage::None ? "" : worker::StageName(a.stage))},
         {"error", FsStr(a.error)},
         {"signal", Int(a.signal)},
         {"diagnostics", FsStr(a.diagnostics)},
         {"image", image},
         {"box",
          box ? Py_BuildValue("(iiii)", int(a.box.left), int(a.box.top), int(a.box.right), int(a.box.bottom)) : None()},
         {"bit_depth", Int(a.bitDepth)},
         {"polarity", Str(a.polarity == quorvel::tool::Polarity::Exposure ? "exposure" : "display")},
         {"polarity_source", FsStr(a.polarityReason)},
         {"found", box ? Py_BuildValue("(NNNN)", Bool(f.left), Bool(f.top), Bool(f.right), Bool(f.bottom)) : None()},
         {"rules", box ? RulesTuple(a.rules) : None()},
         {"trace", a.trace ? TraceData(*a.trace) : None()},
         {"outputs", outputs},
         {"notes", notes}});
}

PyObject* Run(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operation",  "path",        "data",       "frame",    "raw_size",   "max_pixels",
                                     "max_memory", "max_seconds", "bit_depth",  "polarity", "open_sides", "trace",
                                     "samples",    "box",         "derivation", "outputs",  nullptr};
    // Arguments that start as Py_None accept an explicit None as not given. The optional ones that
    // start as null have to be left out to get their default: max_pixels=None or polarity=None
    // reaches the type check and raises.
    PyObject *operationArg = nullptr, *pathArg = Py_None, *dataArg = Py_None, *frameArg = Py_None, *rawArg = Py_None,
             *pixelsArg = nullptr, *memoryArg = nullptr, *secondsArg = nullptr, *depthArg = Py_None,
             *polarityArg = nullptr, *openArg = nullptr, *boxArg = Py_None, *derivationArg = Py_None,
             *outputsArg = Py_None;
    int trace = 0, samples = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOOOOppOOO:run", const_cast<char**>(keywords),
                                     &operationArg, &pathArg, &dataArg, &frameArg, &rawArg, &pixelsArg, &memoryArg,
                                     &secondsArg, &depthArg, &polarityArg, &openArg, &trace, &samples, &boxArg,
                                     &derivationArg, &outputsArg))
        return nullptr;
    worker::Request request;
    int choice = 0;
    if (!Choose(operationArg, "operation", {"read", "detect", "write_dicom"}, &choice)) return nullptr;
    request.operation = choice == 0   ? worker::Operation::Read
                        : choice == 1 ? worker::Operation::Detect
                                      : worker::Operation::WriteDicom;
    if (dataArg != Py_None) {
        Py_buffer view;
        if (PyObject_GetBuffer(dataArg, &view, PyBUF_SIMPLE) != 0) return nullptr;
        // This marks bytes as given even when the length is 0, so empty data passes the check for
        // a path or data below.
        request.bytes.emplace(static_cast<const char*>(view.buf), std::size_t(view.len));
        PyBuffer_Release(&view);
    }
    if (pathArg != Py_None) {
        PyObject* path = PyOS_FSPath(pathArg);
        if (path == nullptr) return nullptr;
        const bool ok = ToBytes(path, "path", &request.path);
        Py_DECREF(path);
        if (!ok) return nullptr;
    }
    // An empty path counts as none.
    if (request.path.empty() && !request.bytes) {
        PyErr_SetString(PyExc_TypeError, "run needs a path or data");
        return nullptr;
    }
    // -1 stands for no choice of frame; a frame given by the caller starts at 0, so the two cannot
    // meet.
    std::int32_t frame = -1;
    if (!OptionalInt(frameArg, "frame", 0, INT32_MAX, &frame)) return nullptr;
    request.read.frame = frame;
    if (rawArg != Py_None) {
        if (!PyTuple_Check(rawArg) || PyTuple_GET_SIZE(rawArg) != 2) {
            PyErr_SetString(PyExc_TypeError, "raw_size must be a (width, height) tuple");
            return nullptr;
        }
        if (!ToInt32(PyTuple_GET_ITEM(rawArg, 0), "raw_size", 1, 999999999, &request.read.rawWidth) ||
            !ToInt32(PyTuple_GET_ITEM(rawArg, 1), "raw_size", 1, 999999999, &request.read.rawHeight))
            return nullptr;
    }
    // Kept in MiB until the limits are checked; the largest, 2^24 MiB, becomes 2^44 bytes, which
    // fits in 64 bits. Limits not passed keep the defaults of the tool and the request.
    std::uint64_t mib = quorvel::tool::kDefaultMaxMemory >> 20, seconds = request.maxSeconds;
    if ((pixelsArg != nullptr && !ToUint64(pixelsArg, "max_pixels", 1, 1LL << 32, &request.read.maxPixels)) ||
        (memoryArg != nullptr && !ToUint64(memoryArg, "max_memory", 16, 1LL << 24, &mib)) ||
        (secondsArg != nullptr && !ToUint64(secondsArg, "max_seconds", 1, 86400, &seconds)))
        return nullptr;
    request.read.maxMemory = mib << 20;
    request.maxSeconds = unsigned(seconds);
    if (!OptionalInt(depthArg, "bit_depth", 1, 16, &request.bitDepth)) return nullptr;
    if (polarityArg != nullptr) {
        if (!Choose(polarityArg, "polarity", {"auto", "exposure", "display"}, &choice)) return nullptr;
        request.polarity = choice == 0   ? quorvel::tool::PolarityChoice::Auto
                           : choice == 1 ? quorvel::tool::PolarityChoice::Exposure
                                         : quorvel::tool::PolarityChoice::Display;
    }
    // Position 0 is inset here, while ParseSettings() lists keep first; each place maps its own
    // order.
    if (openArg != nullptr) {
        if (!Choose(openArg, "open_sides", {"inset", "keep"}, &choice)) return nullptr;
        request.openSides = choice == 0 ? quorvel::tool::OpenSides::Inset : quorvel::tool::OpenSides::Edge;
    }
    request.trace = trace != 0;
    request.returnSamples = samples != 0;
    if (boxArg != Py_None) {
        if (!PyArg_ParseTuple(boxArg, "iiii:box", &request.box.left, &request.box.top, &request.box.right,
                              &request.box.bottom))
            return nullptr;
    }
    if (derivationArg != Py_None && !ToBytes(derivationArg, "derivation", &request.derivation)) return nullptr;
    if (outputsArg != Py_None) {
        PyObject* items = PySequence_Fast(outputsArg, "outputs must be a sequence of (kind, path) pairs");
        if (items == nullptr) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(items, i);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_SetString(PyExc_TypeError, "outputs must be a sequence of (kind, path) pairs");
                Py_DECREF(items);
                return nullptr;
            }
            worker::OutputRequest output;
            if (!Choose(PyTuple_GET_ITEM(item, 0), "output kind", {"crop", "shutter_state", "shutter_in_image"},
                        &choice)) {
                Py_DECREF(items);
                return nullptr;
            }
            output.kind = choice == 0   ? worker::OutputKind::Crop
                          : choice == 1 ? worker::OutputKind::ShutterState
                                        : worker::OutputKind::ShutterInImage;
            PyObject* path = PyTuple_GET_ITEM(item, 1);
            // With None the path stays empty, which is also how ProcessImage() asks for an output
            // whose bytes come back in the answer.
            if (path != Py_None) {
                PyObject* fsPath = PyOS_FSPath(path);
                // If PyOS_FSPath failed, ToBytes() is not called and the exception stays as
                // raised; XDECREF then accepts the null.
                const bool ok = fsPath != nullptr && ToBytes(fsPath, "output path", &output.path);
                Py_XDECREF(fsPath);
                if (!ok) {
                    Py_DECREF(items);
                    return nullptr;
                }
            }
            request.outputs.push_back(std::move(output));
        }
        Py_DECREF(items);
    }

    worker::Client& client = Client();
    worker::Answer answer;
    bool failed = false;
    // A failed file comes back inside the answer; what is caught here is an exception of the call
    // itself, raised as MemoryError once the lock is held again.
    Py_BEGIN_ALLOW_THREADS try { answer = client.Run(request); } catch (...) {
        failed = true;
    }
    Py_END_ALLOW_THREADS if (failed) {
        PyErr_SetString(PyExc_MemoryError, "out of memory");
        return nullptr;
    }
    return AnswerData(answer);
}

PyDoc_STRVAR(RunDoc,
             "run($module, /, operation, *, path=None, data=None, frame=None, raw_size=None, max_pixels=64000000,\n"
             "    max_memory=2048, max_seconds=60, bit_depth=None, polarity='auto', open_sides='inset', trace=False,\n"
             "    samples=False, box=None, derivation=None, outputs=None)\n--\n\n"
             "One request to the contained worker: 'read', 'detect' or 'write_dicom' a\n"
             "file (path) or bytes (data) under the limits (max_memory in MiB); outputs\n"
             "as (kind, path or None) pairs, kind 'crop', 'shutter_state' or\n"
             "'shutter_in_image'. Returns the answer as a dict; a failed file is an\n"
             "answer with ok False and the tool's reason in 'error', never an exception.\n"
             "The interpreter lock is released while the worker works.");

// Creates the client if this is the first use, which also fixes the worker for later runs.
PyObject* WorkerPath(PyObject*, PyObject*) { return FsStr(Client().workerPath()); }

PyObject* CollectInputs(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"arguments", "recursive", "raw_size", nullptr};
    PyObject *argumentsArg = nullptr, *rawArg = Py_None;
    int recursive = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pO:collect_inputs", const_cast<char**>(keywords), &argumentsArg,
                                     &recursive, &rawArg))
        return nullptr;
    quorvel::tool::ReadOptions read;
    if (rawArg != Py_None && !PyArg_ParseTuple(rawArg, "ii:raw_size", &read.rawWidth, &read.rawHeight)) return nullptr;
    // The paths are copied into C++ strings first, so the walk through directories can run without
    // the interpreter lock and touch no Python object.
    std::vector<std::string> arguments;
    PyObject* items = PySequence_Fast(argumentsArg, "arguments must be a sequence of paths");
    if (items == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
        PyObject* path = PyOS_FSPath(PySequence_Fast_GET_ITEM(items, i));
        std::string text;
        const bool ok = path != nullptr && ToBytes(path, "path", &text);
        Py_XDECREF(path);
        if (!ok) {
            Py_DECREF(items);
            return nullptr;
        }
        arguments.push_back(std::move(text));
    }
    Py_DECREF(items);
    std::vector<quorvel::tool::InputFile> inputs;
    bool failed = false;
    Py_BEGIN_ALLOW_THREADS try { inputs = quorvel::tool::CollectInputs(arguments, recursive != 0, read); } catch (...) {
        failed = true;
    }
    Py_END_ALLOW_THREADS if (failed) {
        PyErr_SetString(PyExc_MemoryError, "out of memory");
        return nullptr;
    }
    PyObject* out = PyList_New(0);
    if (out == nullptr) return nullptr;
    for (const quorvel::tool::InputFile& input : inputs) {
        PyObject* format = input.format ? Str(quorvel::tool::FormatName(*input.format)) : None();
        if (!Append(out, Py_BuildValue("(NNN)", FsStr(input.path), format, FsStr(input.error)))) {
            Py_DECREF(out);
            return nullptr;
        }
    }
    return out;
}

PyObject* CommitOutputs(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"outputs", "force", "inputs", nullptr};
    PyObject *outputsArg = nullptr, *inputsArg = Py_None;
    int force = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pO:commit_outputs", const_cast<char**>(keywords), &outputsArg,
                                     &force, &inputsArg))
        return nullptr;
    // Here a pair is (path, bytes): first is the destination and second the content, although
    // ListField() speaks of kind and path.
    std::vector<std::pair<std::string, std::string>> outputs;
    // ListField() reads a key of a mapping, so the argument is wrapped in a dict with one key to
    // reuse its checks. outputs=None counts as a missing cell and leaves nothing to write.
    PyObject* outputsHolder = Py_BuildValue("{sO}", "o", outputsArg);
    const bool outputsOk = outputsHolder != nullptr && ListField(outputsHolder, "o", true, &outputs);
    Py_XDECREF(outputsHolder);
    if (!outputsOk) return nullptr;
    std::vector<std::pair<std::string, std::string>> inputs;
    if (inputsArg != Py_None) {
        PyObject* holder = Py_BuildValue("{sO}", "i", inputsArg);
        const bool ok = holder != nullptr && ListField(holder, "i", false, &inputs);
        Py_XDECREF(holder);
        if (!ok) return nullptr;
    }
    // Empty means success. It is filled while the lock is released and becomes an OSError
    // afterwards.
    std::string error;
    Py_BEGIN_ALLOW_THREADS try {
        // The order matters: identify the inputs, create directories, write the contents to
        // temporary files, check the destinations, then commit. A failure in an earlier step
        // throws before Commit() is reached.
        quorvel::tool::OutputPolicy policy;
        policy.force = force != 0;
        for (const auto& input : inputs) {
            quorvel::tool::FileId id;
            // An input for which no identity can be obtained is left out of the set rather than
            // failing the call.
            if (quorvel::tool::FileIdOf(input.second, id)) policy.inputs.insert(id);
        }
        for (const auto& output : outputs) {
            // A bare file name has an empty parent, which stands for the current directory.
            const std::string parent = std::filesystem::path(output.first).parent_path().string();
            quorvel::tool::EnsureDirectory(parent.empty() ? "." : parent);
        }
        quorvel::tool::OutputSet set(policy);
        for (const auto& [path, bytes] : outputs) {
            const std::string temp = set.Stage(path);
            std::FILE* file = std::fopen(temp.c_str(), "wb");
            // A short count means a failed write, for instance on a full disk. An empty content
            // writes 0 of 0 bytes and succeeds.
            const bool written = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
            // Closing is separate from the write test so that the file is closed after a failed
            // write too; it can fail itself, since buffered data is flushed here.
            const bool closed = file != nullptr && std::fclose(file) == 0;
            if (!written || !closed)
                throw quorvel::tool::InputError("cannot write " + path + ": " + std::strerror(errno));
        }
        // Runs over the whole list before Commit(), so a refusal for the last output still comes
        // before the first is committed.
        for (const auto& output : outputs) quorvel::tool::CheckOutputFree(output.first, policy);
        set.Commit();
    } catch (const std::exception& e) {
        error = e.what();
        // An empty error would read as success below, so an exception without text gets one.
        if (error.empty()) error = "the outputs could not be written";
    }
    Py_END_ALLOW_THREADS if (!error.empty()) {
        // Goes through FsStr() because the message may contain a path whose bytes are not valid
        // text.
        PyObject* message = FsStr(error);
        if (message != nullptr) PyErr_SetObject(PyExc_OSError, message);
        Py_XDECREF(message);
        return nullptr;
    }
    return None();
}

PyObject* LooksLikeDicom(PyObject*, PyObject* arg) {
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) != 0) return nullptr;
    const bool yes = quorvel::tool::LooksLikeDicom(static_cast<const std::uint8_t*>(view.buf), std::size_t(view.len));
    PyBuffer_Release(&view);
    return Bool(yes);
}

// ---- auto_crop ------------------------------------------------------------------

bool IsNativeUint16(const Py_buffer& view) {
    // Uses ParseFormat(), so 'H' passes with a prefix as long as it names this machine's byte
    // order; '>H' on a little-endian machine does not.
    SampleFormat format;
    return view.format != nullptr && ParseFormat(view.format, view.itemsize, &format) && format.bytes == 2 &&
           !format.isSigned && !format.swapped;
}

// Fills width and height from the buffer's shape and the arguments.
bool ImageSize(const Py_buffer& view, PyObject* widthArg, PyObject* heightArg, std::int32_t* width,
               std::int32_t* height) {
    const bool haveWidth = widthArg != nullptr && widthArg != Py_None;
    const bool haveHeight = heightArg != nullptr && heightArg != Py_None;
    if (haveWidth && !ToInt32(widthArg, "width", 0, INT32_MAX, width)) return false;
    if (haveHeight && !ToInt32(heightArg, "height", 0, INT32_MAX, height)) return false;

    // The shape of a 2-D buffer decides; width and height are accepted beside it when they agree.
    // For a 1-D buffer both are needed, and their product has to equal the number of samples: 300
    // x 200 needs 60000.
    if (view.ndim == 2) {
        // Rows first, as numpy and memoryview.cast(shape=[h, w]) lay them out.
        if (view.shape[0] > INT32_MAX || view.shape[1] > INT32_MAX) {
            PyErr_SetString(PyExc_ValueError, "image is too large");
            return false;
        }
        if ((haveWidth && *width != view.shape[1]) || (haveHeight && *height != view.shape[0])) {
            PyErr_Format(PyExc_ValueError, "width and height do not match the image's shape (%zd rows, %zd columns)",
                         view.shape[0], view.shape[1]);
            return false;
        }
        *height = std::int32_t(view.shape[0]);
        *width = std::int32_t(view.shape[1]);
        return true;
    }
    if (view.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "image must have 1 or 2 dimensions, not %d", view.ndim);
        return false;
    }
    if (!haveWidth || !haveHeight) {
        PyErr_SetString(PyExc_TypeError, "a 1-D image needs width and height");
        return false;
    }
    // Both are at most INT32_MAX, so the product fits in 64 bits.
    if ((long long)*width * (long long)*height != (long long)view.shape[0]) {
        PyErr_Format(PyExc_ValueError, "image has %zd samples, but width * height is %lld", view.shape[0],
                     (long long)*width * (long long)*height);
        return false;
    }
    return true;
}

PyObject* AutoCrop(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"image", "width", "height", "bit_depth", nullptr};
    static const std::uint16_t kNoSamples = 0;
    PyObject *image = nullptr, *widthArg = Py_None, *heightArg = Py_None, *depthArg = nullptr;
    std::int32_t width = 0, height = 0, bitDepth = 16, left = 0, right = 0, top = 0, bottom = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:auto_crop", const_cast<char**>(keywords), &image, &widthArg,
                                     &heightArg, &depthArg))
        return nullptr;
    // Limited just to what an int32_t holds, as the depth is handed on as given. Unlike width and
    // height, it does not accept None.
    if (depthArg != nullptr && !ToInt32(depthArg, "bit_depth", INT32_MIN, INT32_MAX, &bitDepth)) return nullptr;
    if (!PyObject_CheckBuffer(image)) {
        PyErr_Format(PyExc_TypeError, "image must support the buffer protocol (uint16 samples), not %.100s",
                     Py_TYPE(image)->tp_name);
        return nullptr;
    }
    // Strided is accepted here so that a non-contiguous image gets this module's
    // own error rather than whatever its exporter says.
    HeldBuffer held;
    if (!held.Get(image)) return nullptr;
    const Py_buffer& view = held.view;
    if (!IsNativeUint16(view)) {
        PyErr_Format(PyExc_TypeError, "image must hold uint16 samples (format 'H'), not format '%s'",
                     view.format != nullptr ? view.format : "B");
        return nullptr;
    }
    // AutoCropDect receives one address and no strides, so the rows must follow each other without
    // gaps; Detect() converts other layouts instead.
    if (!PyBuffer_IsContiguous(&view, 'C')) {
        PyErr_SetString(PyExc_ValueError, "image must be C-contiguous (quorvel.detect takes any layout)");
        return nullptr;
    }
    if (!ImageSize(view, widthArg, heightArg, &width, &height)) return nullptr;

    // An empty buffer may have no address; the library takes a null image for
    // an error, but an empty image is not one.
    const std::uint16_t* samples = view.buf != nullptr ? static_cast<const std::uint16_t*>(view.buf) : &kNoSamples;
    // held keeps the memory exported until this function returns, so the pointer stays valid while
    // the lock is released.
    Py_BEGIN_ALLOW_THREADS AutoCropDect(samples, width, height, &left, &right, &top, &bottom, bitDepth);
    // The order is left, right, top, bottom, while Detect() returns left, top, right, bottom.
    Py_END_ALLOW_THREADS return Py_BuildValue("(iiii)", int(left), int(right), int(top), int(bottom));
}

PyDoc_STRVAR(AutoCropDoc,
             "auto_crop($module, /, image, width=None, height=None, bit_depth=16)\n--\n\n"
             "AutoCropDect on a buffer of uint16 samples: (left, right, top, bottom).\n"
             "\n"
             "The library's C call unchanged, kept for programs written against it:\n"
             "image is a C-contiguous buffer of native uint16 samples that grow with\n"
             "exposure, 2-D (its own size) or 1-D with width and height; bit_depth is\n"
             "passed as given, and an image under 122 x 122 gives the default rectangle,\n"
             "then empty or inverted. quorvel.detect checks all of that and takes any\n"
             "integer array; prefer it.");

// Functions that take keywords have three parameters, unlike PyCFunction. The flags tell the
// interpreter the real signature; the step through void (*)(void) keeps compilers from warning
// about the cast. The row of nulls ends the table.
PyMethodDef Methods[] = {
    {"detect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Detect)), METH_VARARGS | METH_KEYWORDS,
     DetectDoc},
    {"auto_crop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(AutoCrop)),
     METH_VARARGS | METH_KEYWORDS, AutoCropDoc},
    {"report", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Report)), METH_VARARGS | METH_KEYWORDS,
     ReportDoc},
    {"csv_cells", CsvCells, METH_O, CsvCellsDoc},
    {"csv_header", CsvHeader, METH_NOARGS, "csv_header($module, /)\n--\n\nThe tool's csv header line, as bytes."},
    {"error_line", ErrorLine, METH_VARARGS,
     "error_line($module, path, message, /)\n--\n\n\"PATH: MESSAGE\" with control characters made visible, as "
     "the tool prints it."},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Run)), METH_VARARGS | METH_KEYWORDS, RunDoc},
    {"worker_path", WorkerPath, METH_NOARGS,
     "worker_path($module, /)\n--\n\nThe worker executable this process runs (empty when none was found)."},
    {"collect_inputs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(CollectInputs)),
     METH_VARARGS | METH_KEYWORDS,
     "collect_inputs($module, /, arguments, recursive=False, raw_size=None)\n--\n\nThe tool's inputs of a crop "
     "run: (path, format or None, error) for each file, directories walked."},
    {"commit_outputs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(CommitOutputs)),
     METH_VARARGS | METH_KEYWORDS,
     "commit_outputs($module, /, outputs, force=False, inputs=None)\n--\n\nWrites (path, bytes) outputs all "
     "together or none, as the tool commits a file's outputs; raises OSError with the tool's reason."},
    {"looks_like_dicom", LooksLikeDicom, METH_O,
     "looks_like_dicom($module, head, /)\n--\n\nTrue when the first bytes of a file look like DICOM, as the tool "
     "sniffs them."},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 says that the module keeps its state in globals, here the shared client, and so does not
// support being created separately in sub-interpreters.
PyModuleDef Module = {
    PyModuleDef_HEAD_INIT,
    "quorvel._core",
    "The compiled part of quorvel: the detector on integer buffers.",
    -1,
    Methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The interpreter finds this function by name: PyInit_ followed by the module's last name, _core.
PyMODINIT_FUNC PyInit__core(void) {
    PyObject* module = PyModule_Create(&Module);
    if (module == nullptr) return nullptr;
    // Both calls leave the module's reference with us, so it is dropped on failure.
    if (PyModule_AddStringConstant(module, "__version__", QUORVEL_VERSION_STRING) != 0 ||
        PyModule_AddIntConstant(module, "MIN_USABLE_SIZE", quorvel::kMinUsableSize) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
