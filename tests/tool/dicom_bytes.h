// DICOM files written byte by byte for the tool's tests, independently of the
// code under test: elements in explicit or implicit VR, a Part 10 header,
// encapsulated fragments, a deflated dataset, and byte patches of files other
// programs wrote.
#ifndef QUORVEL_TESTS_TOOL_DICOM_BYTES_H
#define QUORVEL_TESTS_TOOL_DICOM_BYTES_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

namespace quorvel::tool::test {

// ---- A DICOM file written byte by byte, independently of the code under test.

inline std::string Padded(std::string s, char pad = ' ') {
    if (s.size() % 2 != 0) s.push_back(pad);
    return s;
}
inline std::string Uid(const std::string& s) { return Padded(s, '\0'); }
inline std::string LittleEndian(std::uint32_t value, int size) {
    std::string bytes;
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
    return bytes;
}
inline std::string US(std::uint16_t value) { return LittleEndian(value, 2); }

struct Value {
    std::string vr;
    std::string bytes;
};
using Elements = std::map<std::uint32_t, Value>;  // keyed by group << 16 | element, so in file order
constexpr std::uint32_t T(std::uint16_t group, std::uint16_t element) { return std::uint32_t{group} << 16 | element; }

inline const char* const kImageUid = "1.2.826.0.1.3680043.9.7433.1.1";
inline const char* const kSeriesUid = "1.2.826.0.1.3680043.9.7433.1.2";
inline const char* const kCrImageStorage = "1.2.840.10008.5.1.4.1.1.1";

inline void Put(std::string& out, std::uint32_t tag, const Value& value, bool explicitVr) {
    out += LittleEndian(tag >> 16, 2) + LittleEndian(tag & 0xFFFF, 2);
    if (value.vr == "encapsulated") {  // the bytes are the items and the delimiter
        out += "OB" + std::string(2, '\0') + LittleEndian(0xFFFFFFFFu, 4) + value.bytes;
        return;
    }
    if (!explicitVr) {
        out += LittleEndian(static_cast<std::uint32_t>(value.bytes.size()), 4);
    } else if (value.vr == "OB" || value.vr == "OW" || value.vr == "OF" || value.vr == "SQ" || value.vr == "UN") {
        out += value.vr + std::string(2, '\0') + LittleEndian(static_cast<std::uint32_t>(value.bytes.size()), 4);
    } else {
        out += value.vr + LittleEndian(static_cast<std::uint32_t>(value.bytes.size()), 2);
    }
    out += value.bytes;
}

enum class Layout { Part10, BareImplicit };

// The file meta group of a Part 10 file; `meta` elements replace or add to the
// usual ones (a hostile VR, say).
inline std::string MetaHeader(const std::string& ts, const std::string& sopClass, const std::string& sopInstance,
                              const Elements& meta = {}) {
    Elements group{
        {T(0x0002, 0x0001), {"OB", std::string("\0\1", 2)}},
        {T(0x0002, 0x0002), {"UI", sopClass}},
        {T(0x0002, 0x0003), {"UI", sopInstance}},
        {T(0x0002, 0x0010), {"UI", Uid(ts)}},
        {T(0x0002, 0x0012), {"UI", Uid("1.2.826.0.1.3680043.9.7433.9")}},
    };
    for (const auto& [tag, value] : meta) group[tag] = value;
    std::string bytes;
    for (const auto& [tag, value] : group) Put(bytes, tag, value, true);
    std::string head(128, '\0');
    head += "DICM";
    Put(head, T(0x0002, 0x0000), {"UL", LittleEndian(static_cast<std::uint32_t>(bytes.size()), 4)}, true);
    return head + bytes;
}

inline std::string Encode(const Elements& elements, Layout layout, const std::string& ts = "1.2.840.10008.1.2.1") {
    std::string data;
    for (const auto& [tag, value] : elements) Put(data, tag, value, layout == Layout::Part10);
    if (layout == Layout::BareImplicit) return data;
    return MetaHeader(ts, elements.at(T(0x0008, 0x0016)).bytes, elements.at(T(0x0008, 0x0018)).bytes) + data;
}

// Raw deflate, as the deflated transfer syntax stores the dataset.
inline std::string Deflate(const std::string& bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

// A Part 10 file of explicit VR little endian `elements`, deflated.
inline std::string EncodeDeflated(const Elements& elements) {
    std::string data;
    for (const auto& [tag, value] : elements) Put(data, tag, value, true);
    return MetaHeader("1.2.840.10008.1.2.1.99", elements.at(T(0x0008, 0x0016)).bytes,
                      elements.at(T(0x0008, 0x0018)).bytes) +
           Deflate(data);
}

// Encapsulated Pixel Data: an empty offset table, the fragments (padded to
// even length) and the sequence delimiter; the value of an "encapsulated" Value.
inline std::string Encapsulated(const std::vector<std::string>& fragments) {
    const std::string item = LittleEndian(0xFFFE, 2) + LittleEndian(0xE000, 2);
    std::string bytes = item + LittleEndian(0, 4);
    for (const std::string& fragment : fragments) {
        const std::string even = Padded(fragment, '\0');
        bytes += item + LittleEndian(static_cast<std::uint32_t>(even.size()), 4) + even;
    }
    return bytes + LittleEndian(0xFFFE, 2) + LittleEndian(0xE0DD, 2) + LittleEndian(0, 4);
}

// The fragments of the encapsulated Pixel Data of an explicit VR little endian
// file, offset table left out.
inline std::vector<std::string> FragmentsOf(const std::string& file) {
    const std::string header =
        LittleEndian(0x7FE0, 2) + LittleEndian(0x0010, 2) + "OB" + std::string(2, '\0') + LittleEndian(0xFFFFFFFFu, 4);
    std::size_t pos = file.rfind(header);
    if (pos == std::string::npos) throw std::runtime_error("no encapsulated Pixel Data");
    pos += header.size();
    std::vector<std::string> fragments;
    for (bool table = true;; table = false) {
        const auto number = [&](std::size_t at, int size) {
            std::uint32_t v = 0;
            for (int i = 0; i < size; ++i) v |= std::uint32_t(static_cast<unsigned char>(file.at(at + i))) << (8 * i);
            return v;
        };
        if (number(pos + 2, 2) == 0xE0DD) return fragments;
        const std::uint32_t length = number(pos + 4, 4);
        if (!table) fragments.push_back(file.substr(pos + 8, length));
        pos += 8 + length;
    }
}

// A JPEG 2000 code stream in the JP2 file format: signature, file type,
// header (image header and a greyscale colour box) and the code
// stream box.
inline std::string Jp2Wrapped(const std::string& codestream, std::uint32_t width, std::uint32_t height, int bits) {
    const auto big = [](std::uint32_t v, int size) {
        std::string b;
        for (int i = size - 1; i >= 0; --i) b.push_back(static_cast<char>(v >> (8 * i)));
        return b;
    };
    const auto box = [&](const char* type, const std::string& content) {
        return big(static_cast<std::uint32_t>(8 + content.size()), 4) + type + content;
    };
    const std::string ihdr =
        box("ihdr", big(height, 4) + big(width, 4) + big(1, 2) + big(bits - 1, 1) + big(7, 1) + big(0, 1) + big(0, 1));
    const std::string colr = box("colr", big(1, 1) + big(0, 1) + big(0, 1) + big(17, 4));
    return box("jP  ", "\r\n\x87\n") + box("ftyp", "jp2 " + big(0, 4) + "jp2 ") + box("jp2h", ihdr + colr) +
           box("jp2c", codestream);
}

// A test pattern that uses the whole range 0 .. 2^bits - 1, smooth enough for
// lossy coders to stay close.
inline std::vector<std::uint16_t> Pattern(int width, int height, int bits) {
    const std::uint32_t top = (1u << bits) - 1;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            samples[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint16_t>(top * static_cast<std::uint32_t>(x + y) / (width + height - 2));
    return samples;
}

inline std::string Words(const std::vector<std::uint16_t>& samples, int bytesPerSample) {
    std::string bytes;
    for (std::uint16_t s : samples) bytes += LittleEndian(s, bytesPerSample);
    return Padded(bytes, '\0');
}

// A greyscale CR image; callers override or add attributes.
inline Elements Radiograph(int width, int height, int bits, const std::vector<std::uint16_t>& words,
                           const std::string& photometric = "MONOCHROME1", int bitsAllocated = 16) {
    return Elements{
        {T(0x0008, 0x0008), {"CS", Padded("ORIGINAL\\PRIMARY\\CHEST")}},
        {T(0x0008, 0x0016), {"UI", Uid(kCrImageStorage)}},
        {T(0x0008, 0x0018), {"UI", Uid(kImageUid)}},
        {T(0x0008, 0x0060), {"CS", "CR"}},
        {T(0x0010, 0x0010), {"PN", Padded("Test^Patient")}},
        {T(0x0010, 0x0020), {"LO", "ID42"}},
        {T(0x0020, 0x000D), {"UI", Uid("1.2.826.0.1.3680043.9.7433.1.3")}},
        {T(0x0020, 0x000E), {"UI", Uid(kSeriesUid)}},
        {T(0x0028, 0x0002), {"US", US(1)}},
        {T(0x0028, 0x0004), {"CS", Padded(photometric)}},
        {T(0x0028, 0x0010), {"US", US(static_cast<std::uint16_t>(height))}},
        {T(0x0028, 0x0011), {"US", US(static_cast<std::uint16_t>(width))}},
        {T(0x0028, 0x0100), {"US", US(static_cast<std::uint16_t>(bitsAllocated))}},
        {T(0x0028, 0x0101), {"US", US(static_cast<std::uint16_t>(bits))}},
        {T(0x0028, 0x0102), {"US", US(static_cast<std::uint16_t>(bits - 1))}},
        {T(0x0028, 0x0103), {"US", US(0)}},
        {T(0x7FE0, 0x0010), {bitsAllocated == 8 ? "OB" : "OW", Words(words, bitsAllocated / 8)}},
    };
}

}  // namespace quorvel::tool::test

#endif
