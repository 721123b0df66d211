// The guard's walk over a file's elements: every element, item and fragment
// must lie inside the bytes and inside its sequence or item, in the order
// GDCM keeps, of the forms GDCM's parsers take; the walk keeps the facts the
// image and code-stream checks need. Not for use outside the guard.
#ifndef QUORVEL_TOOLS_IO_GUARD_ELEMENT_WALK_H
#define QUORVEL_TOOLS_IO_GUARD_ELEMENT_WALK_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "io/guard/failure.h"

namespace quorvel::tool::guard {

// Whether two bytes are a value representation the standard defines; GDCM
// asserts on others.
bool IsValidVr(const std::uint8_t* p);

// A top-level attribute the image checks read: its VR as written ("" in
// implicit VR) and the first bytes of its value.
struct Attribute {
    std::string vr;
    std::uint64_t length = 0;
    std::vector<std::uint8_t> value;  // at most kKeptBytes
};
constexpr std::size_t kKeptBytes = 64;

// What the walk found.
struct Facts {
    bool hasMeta = false;
    std::string transferSyntax;
    std::string mediaStorageClass;  // (0002,0002)
    bool explicitVr = true, bigEndian = false;
    std::uint64_t datasetBytes = 0;
    std::map<std::uint32_t, Attribute> attributes;
    bool pixelData = false, encapsulated = false;
    Span native;
    std::vector<Span> fragments;                // the offset table first
    std::map<std::uint32_t, bool> curveGroups;  // each retired curve group: whether it holds Curve Data
};

class FileSource : public Source {
public:
    explicit FileSource(std::istream& in);
    std::uint64_t Size() const override { return size_; }
    bool Read(std::uint64_t pos, std::uint8_t* out, std::size_t count) override;

private:
    std::istream& in_;
    std::uint64_t size_ = 0;
};

// A deflated dataset (raw deflate, as the transfer syntax defines it) read as
// it inflates: the walk goes front to back, so only a small window of it is
// ever held. Inflating to more than `cap` bytes fails.
class InflatedSource : public Source {
public:
    InflatedSource(Source& file, std::uint64_t start, std::uint64_t cap);
    ~InflatedSource() override;
    InflatedSource(const InflatedSource&) = delete;
    InflatedSource& operator=(const InflatedSource&) = delete;
    std::uint64_t Size() const override { return size_; }
    bool Read(std::uint64_t pos, std::uint8_t* out, std::size_t count) override;

private:
    struct Stream;
    void Restart();
    std::size_t Inflate(std::uint8_t* out, std::size_t room);

    Source& file_;
    std::uint64_t start_ = 0, filePos_ = 0, size_ = 0;
    Stream* stream_ = nullptr;
    bool ended_ = false;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> window_;
    std::uint64_t windowStart_ = 0;
};

class Walker {
public:
    explicit Walker(Facts& facts) : facts_(facts) {}

    // The file meta group; returns where the dataset starts.
    std::uint64_t Meta(Source& source);
    // The dataset from pos to the end of `source`.
    void Top(Source& source, std::uint64_t pos, bool bigEndian);

private:
    void Bytes(std::uint64_t pos, std::uint8_t* out, std::size_t count);
    bool StartsWithItem(std::uint64_t pos, bool bigEndian);
    std::uint64_t DataSet(std::uint64_t pos, std::uint64_t end, bool explicitVr, bool bigEndian, bool inItem,
                          int depth);
    std::uint64_t Sequence(std::uint64_t pos, std::uint64_t end, bool undefined, bool explicitVr, bool bigEndian,
                           int depth);
    std::uint64_t Fragments(std::uint64_t pos, std::uint64_t end, bool bigEndian, bool keep);
    void Curve(std::uint32_t tag, const std::string& vr, std::uint64_t length);

    Facts& facts_;
    Source* source_ = nullptr;
};

}  // namespace quorvel::tool::guard

#endif
