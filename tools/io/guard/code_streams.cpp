#include "io/guard/code_streams.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "io/dicom_tags.h"

namespace quorvel::tool::guard {

namespace syntax = dicom::syntax;

namespace {

// ---- Each frame's stream is read across its fragments.

class Stream {
public:
    Stream(Source& source, std::vector<Span> fragments) : source_(source), fragments_(std::move(fragments)) {
        for (const Span& f : fragments_) size_ += f.length;
    }
    std::uint64_t Size() const { return size_; }
    // False past the end.
    bool Read(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
        if (offset > size_ || count > size_ - offset) return false;
        for (const Span& f : fragments_) {
            if (count == 0) break;
            if (offset >= f.length) {
                offset -= f.length;
                continue;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, f.length - offset));
            if (!source_.Read(f.pos + offset, out, n)) return false;
            out += n;
            count -= n;
            offset = 0;
        }
        return count == 0;
    }
    std::uint32_t Big(std::uint64_t offset, int size, const char* what) const {
        std::uint8_t bytes[8];
        if (!Read(offset, bytes, static_cast<std::size_t>(size))) Fail(std::string("truncated ") + what);
        return Number(bytes, size, true);
    }

private:
    Source& source_;
    std::vector<Span> fragments_;
    std::uint64_t size_ = 0;
};

// What a frame's code stream says about itself.
struct StreamShape {
    std::uint64_t width = 0, height = 0;
    unsigned components = 0;
    unsigned precision = 0;
};

std::string ShapeMismatch(const char* what, const StreamShape& s, const DicomImageInfo& info) {
    return std::string("the ") + what + " is " + std::to_string(s.width) + " x " + std::to_string(s.height) + " with " +
           std::to_string(s.components) + (s.components == 1 ? " component" : " components") + " of " +
           std::to_string(s.precision) + " bits, but Rows, Columns, Samples per Pixel and Bits Allocated say " +
           std::to_string(info.width) + " x " + std::to_string(info.height) + ", 1 sample of at most " +
           std::to_string(info.bitsAllocated) + " bits";
}

// Whether every marker segment from `pos` on, in and after entropy-coded data,
// lies inside the stream, up to EOI or the stream's end. In coded data FF is
// followed by 00 (a stuffed byte), by FF (fill) or by a restart marker.
bool MarkerSegmentsInside(const Stream& s, std::uint64_t pos) {
    std::vector<std::uint8_t> chunk;
    std::uint64_t chunkStart = 0;
    const auto at = [&](std::uint64_t offset) {
        if (offset < chunkStart || offset >= chunkStart + chunk.size()) {
            chunkStart = offset;
            chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{1} << 16, s.Size() - offset)));
            if (!s.Read(offset, chunk.data(), chunk.size())) Fail("truncated JPEG stream");
        }
        return chunk[static_cast<std::size_t>(offset - chunkStart)];
    };
    while (pos + 1 < s.Size()) {
        if (at(pos) != 0xFF) {
            ++pos;
            continue;
        }
        const std::uint8_t next = at(pos + 1);
        if (next == 0xFF) {
            ++pos;
        } else if (next == 0x00 || next == 0x01 || (next >= 0xD0 && next <= 0xD7)) {
            pos += 2;
        } else if (next == 0xD9) {
            return true;  // EOI
        } else {
            if (pos + 4 > s.Size()) return false;
            const std::uint32_t length = std::uint32_t{at(pos + 2)} << 8 | at(pos + 3);
            if (length < 2 || length > s.Size() - pos - 2) return false;
            pos += 2 + length;
        }
    }
    return true;
}

// The frame header of a JPEG or JPEG-LS stream, read through the markers up to
// the first scan. GDCM's JPEG codec asserts on any warning of libjpeg while it
// reads the header (bytes between markers, a JFIF version other than 1, the
// stream ending before the scan), so all of that is refused here, as is a
// process the transfer syntax does not name.
StreamShape JpegShape(const Stream& s, const std::string& ts) {
    const bool jpegLs = syntax::IsJpegLs(ts);
    const char* what = jpegLs ? "JPEG-LS stream" : "JPEG stream";
    const auto corrupt = [&](const char* why) { Fail(std::string("corrupt ") + what + " (" + why + ")"); };
    if (s.Big(0, 2, what) != 0xFFD8) Fail(std::string("the ") + what + " does not start with SOI");
    // The frame header each syntax allows: SOF55; SOF0; SOF0 or SOF1; SOF3.
    const auto allowed = [&](std::uint32_t marker) {
        if (jpegLs) return marker == 0xF7;
        if (ts == syntax::kJpegBaseline) return marker == 0xC0;
        if (ts == syntax::kJpegExtended) return marker == 0xC0 || marker == 0xC1;
        return marker == 0xC3;
    };
    StreamShape shape;
    bool haveFrame = false;
    for (std::uint64_t pos = 2;;) {
        std::uint32_t marker = s.Big(pos, 1, what);
        if (marker != 0xFF) corrupt("bytes between markers");
        do marker = s.Big(++pos, 1, what);
        while (marker == 0xFF);  // fill bytes
        ++pos;
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9) corrupt("no scan");
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        const std::uint32_t length = s.Big(pos, 2, what);
        if (length < 2 || pos + length > s.Size()) corrupt("a marker segment runs past the stream");
        const bool sof =
            marker == 0xF7 || (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC);
        if (sof) {
            if (!allowed(marker)) {
                char name[8];
                std::snprintf(name, sizeof name, "%u", marker == 0xF7 ? 55u : marker - 0xC0);
                Fail(std::string("the ") + what + " is of frame type SOF" + name +
                     ", which its transfer syntax does not allow");
            }
            if (haveFrame || length < 8) corrupt("frame header");
            haveFrame = true;
            shape.precision = s.Big(pos + 2, 1, what);
            shape.height = s.Big(pos + 3, 2, what);
            shape.width = s.Big(pos + 5, 2, what);
            shape.components = s.Big(pos + 7, 1, what);
        }
        if (marker == 0xE0 && length >= 8) {
            std::uint8_t id[6];
            if (s.Read(pos + 2, id, sizeof id) && std::memcmp(id, "JFIF\0", 5) == 0 && id[5] != 1)
                corrupt("JFIF version other than 1");
        }
        if (marker == 0xDA) {
            if (!haveFrame) corrupt("a scan before the frame header");
            // libjpeg reads the markers after the scan as it finishes, and
            // GDCM's source skips a segment that runs past the stream for ever
            // (CharLS, which reads JPEG-LS, codes its data otherwise).
            if (!jpegLs && !MarkerSegmentsInside(s, pos + length))
                corrupt("a marker segment after the scan runs past the stream");
            return shape;
        }
        pos += length;
    }
}

// Where the code stream starts, bare or in the JP2 file format, and where it
// ends: the end of its box (0 is to the end) or of the stream.
struct CodeStreamSpan {
    std::uint64_t start = 0, end = 0;
};

CodeStreamSpan Jpeg2000CodeStream(const Stream& s) {
    const char* what = "JPEG 2000 stream";
    CodeStreamSpan span{0, s.Size()};
    if (s.Big(0, 4, what) == 0x0000000C && s.Big(4, 4, what) == 0x6A502020) {
        // Boxes up to the contiguous code stream box, 'jp2c'.
        for (std::uint64_t pos = 0;;) {
            std::uint64_t length = s.Big(pos, 4, what);
            const std::uint32_t type = s.Big(pos + 4, 4, what);
            std::uint64_t header = 8;
            if (length == 1) {
                length = std::uint64_t{s.Big(pos + 8, 4, what)} << 32 | s.Big(pos + 12, 4, what);
                header = 16;
            }
            if (type == 0x6A703263) {
                span.start = pos + header;
                if (length != 0) {
                    if (length < header || length > s.Size() - pos)
                        Fail("corrupt JPEG 2000 file format (the code stream box runs past its data)");
                    span.end = pos + length;
                }
                return span;
            }
            if (length < header) Fail("corrupt JPEG 2000 file format (no code stream box)");
            pos += length;
        }
    }
    return span;
}

// GDCM reads a JPEG 2000 code stream's markers itself, without bounds, to see
// whether it is reversible: from SOC through each segment's length to the
// first tile's SOD, or to a COD of the irreversible transform, reading the
// COD's tenth byte. It does so on the first fragment of the pixel data, so
// that walk must end inside the frame's first fragment; a stream without SOD
// would have it read its coded data as lengths and run out of its buffer.
void CheckJpeg2000Markers(const Stream& first) {
    const char* what = "JPEG 2000 stream";
    const CodeStreamSpan span = Jpeg2000CodeStream(first);
    const auto corrupt = [](const char* why) { Fail(std::string("corrupt JPEG 2000 stream (") + why + ")"); };
    for (std::uint64_t pos = span.start;;) {
        if (pos + 2 > span.end) corrupt("no SOD in its first fragment");
        const std::uint32_t marker = first.Big(pos, 2, what);
        pos += 2;
        if (marker >> 8 != 0xFF) corrupt("bytes that are no marker before the first tile's data");
        if (marker == 0xFF93) return;  // SOD
        // The markers without a length: reserved, SOC, EPH and EOC.
        if ((marker >= 0xFF30 && marker <= 0xFF3F) || marker == 0xFF4F || marker == 0xFF92 || marker == 0xFFD9)
            continue;
        if (pos + 2 > span.end) corrupt("no SOD in its first fragment");
        const std::uint32_t length = first.Big(pos, 2, what);
        if (length < 2 || length > span.end - pos) corrupt("a marker segment runs past its first fragment");
        if (marker == 0xFF52) {  // COD
            if (length < 12) corrupt("COD marker");
            if (first.Big(pos + 11, 1, what) == 0) return;  // irreversible: GDCM stops here
        }
        pos += length;
    }
}

// The SIZ marker of a JPEG 2000 code stream, bare or in the JP2 file format.
StreamShape Jpeg2000Shape(const Stream& s) {
    const char* what = "JPEG 2000 stream";
    const std::uint64_t pos = Jpeg2000CodeStream(s).start;
    if (s.Big(pos, 2, what) != 0xFF4F || s.Big(pos + 2, 2, what) != 0xFF51)
        Fail("the JPEG 2000 stream does not start with SOC and SIZ");
    const std::uint64_t siz = pos + 4;
    const std::uint32_t length = s.Big(siz, 2, what);
    const std::uint32_t xsiz = s.Big(siz + 4, 4, what), ysiz = s.Big(siz + 8, 4, what);
    const std::uint32_t xosiz = s.Big(siz + 12, 4, what), yosiz = s.Big(siz + 16, 4, what);
    const std::uint32_t csiz = s.Big(siz + 36, 2, what);
    if (xosiz >= xsiz || yosiz >= ysiz || csiz == 0 || length != 38 + 3 * csiz) Fail("corrupt JPEG 2000 SIZ marker");
    StreamShape shape;
    shape.width = xsiz - xosiz;
    shape.height = ysiz - yosiz;
    shape.components = csiz;
    for (std::uint32_t c = 0; c < csiz; ++c) {
        const std::uint64_t at = siz + 38 + 3 * std::uint64_t{c};
        const unsigned precision = (s.Big(at, 1, what) & 0x7F) + 1;
        // A subsampled component has another size than the image.
        if (s.Big(at + 1, 1, what) != 1 || s.Big(at + 2, 1, what) != 1)
            Fail("the JPEG 2000 stream has a subsampled component");
        shape.precision = std::max(shape.precision, precision);
    }
    return shape;
}

// The RLE header: as many segments as bytes per pixel, each within the frame,
// each able to hold its Rows x Columns bytes (a two-byte run gives at most 128).
void CheckRle(const Stream& s, const DicomImageInfo& info) {
    const char* what = "RLE header";
    std::uint8_t header[64];
    if (!s.Read(0, header, sizeof header)) Fail("truncated RLE header");
    const std::uint32_t segments = Number(header, 4, false);
    const std::uint32_t expected = static_cast<std::uint32_t>(info.bitsAllocated / 8);
    if (segments != expected)
        Fail("the RLE header has " + std::to_string(segments) +
             " segments, but Samples per Pixel and Bits Allocated need " + std::to_string(expected));
    const std::uint64_t pixels = std::uint64_t(info.width) * std::uint64_t(info.height);
    for (std::uint32_t i = 0; i < segments; ++i) {
        const std::uint64_t start = Number(header + 4 + 4 * i, 4, false);
        const std::uint64_t end = i + 1 < segments ? Number(header + 8 + 4 * i, 4, false) : s.Size();
        if ((i == 0 && start != 64) || start >= end || end > s.Size()) Fail(std::string("corrupt ") + what);
        if (pixels > 64 * (end - start))
            Fail("the RLE segments are too short for Rows x Columns (" + std::to_string(info.width) + " x " +
                 std::to_string(info.height) + ")");
    }
}

// The fragments of each frame: a frame starts at a fragment that starts a code
// stream (the codecs' start markers cannot occur inside their coded data), or
// for RLE, where every frame is one fragment, at each fragment.
std::vector<std::vector<Span>> SplitFrames(Source& source, const Facts& facts, const std::string& ts,
                                           std::uint64_t frames) {
    std::vector<std::vector<Span>> split;
    const bool rle = ts == syntax::kRle;
    const bool jpeg2000 = syntax::IsJpeg2000(ts);
    for (std::size_t i = 1; i < facts.fragments.size(); ++i) {
        const Span& f = facts.fragments[i];
        bool starts = rle;
        if (!rle) {
            std::uint8_t head[8] = {};
            const bool whole = f.length >= 8 && source.Read(f.pos, head, 8);
            if (jpeg2000)
                starts = whole && ((head[0] == 0xFF && head[1] == 0x4F && head[2] == 0xFF && head[3] == 0x51) ||
                                   std::memcmp(head, "\0\0\0\x0CjP  ", 8) == 0);
            else
                starts = f.length >= 2 && source.Read(f.pos, head, 2) && head[0] == 0xFF && head[1] == 0xD8;
        }
        if (starts) split.emplace_back();
        if (split.empty()) Fail("the first pixel data fragment does not start a code stream");
        split.back().push_back(f);
    }
    if (split.size() != frames)
        Fail("the pixel data holds " + std::to_string(split.size()) + (split.size() == 1 ? " frame" : " frames") +
             ", but Number of Frames says " + std::to_string(frames));
    return split;
}

}  // namespace

void CheckCodeStreams(Source& source, const Facts& facts, const DicomImageInfo& info) {
    const std::string& ts = facts.transferSyntax;
    for (const std::vector<Span>& frame : SplitFrames(source, facts, ts, info.frames)) {
        const Stream stream(source, frame);
        if (ts == syntax::kRle) {
            CheckRle(stream, info);
            continue;
        }
        const bool jpegLs = syntax::IsJpegLs(ts);
        const bool jpeg2000 = syntax::IsJpeg2000(ts);
        const StreamShape shape = jpeg2000 ? Jpeg2000Shape(stream) : JpegShape(stream, ts);
        const char* what = jpeg2000 ? "JPEG 2000 code stream" : jpegLs ? "JPEG-LS frame" : "JPEG frame";
        if (shape.width != std::uint64_t(info.width) || shape.height != std::uint64_t(info.height) ||
            shape.components != 1 || shape.precision < 1 || shape.precision > unsigned(info.bitsAllocated))
            Fail(ShapeMismatch(what, shape, info));
        if (jpeg2000) CheckJpeg2000Markers(Stream(source, {frame.front()}));
        // The densest coding a JPEG process allows: a lossless one spends at
        // least a bit on each sample, a DCT one two bits on each block of 64.
        if (!jpegLs && !jpeg2000) {
            const bool lossless = syntax::IsJpegLossless(ts);
            // GDCM's JPEG codec asserts on a DCT frame of another precision.
            if (!lossless && shape.precision != 8 && shape.precision != 12 && shape.precision != 16)
                Fail("the JPEG frame has a sample precision of " + std::to_string(shape.precision) +
                     " bits; a DCT frame is decoded only of 8, 12 or 16");
            const std::uint64_t perByte = lossless ? 8 : 256;
            if (std::uint64_t(info.width) * std::uint64_t(info.height) > perByte * stream.Size())
                Fail("the JPEG stream is too short for Rows x Columns (" + std::to_string(info.width) + " x " +
                     std::to_string(info.height) + ")");
        }
    }
}

}  // namespace quorvel::tool::guard
