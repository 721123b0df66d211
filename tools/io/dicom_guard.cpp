// The DICOM guard's entry: the walk over the file's elements (guard/
// element_walk), then the image checks (guard/image_checks) with the code
// streams' (guard/code_streams). Any check that fails throws inside the guard;
// here that becomes one InputError.
#include "io/dicom_guard.h"

#include <cstring>
#include <fstream>

#include "io/dicom_tags.h"
#include "io/guard/element_walk.h"
#include "io/guard/image_checks.h"
#include "io/image.h"

namespace quorvel::tool {

bool LooksLikeDicom(const std::uint8_t* head, std::size_t size) {
    if (size >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return true;
    if (size < 8) return false;
    const unsigned group = head[0] | (head[1] << 8);
    if (group != 0x0002 && group != 0x0008) return false;
    if (guard::IsValidVr(head + 4)) return true;
    const std::uint32_t length =
        head[4] | (head[5] << 8) | (head[6] << 16) | (static_cast<std::uint32_t>(head[7]) << 24);
    return length == 0xFFFFFFFFu || length < 0x10000u;
}

namespace {

// The walk over the file, then `check` of what it found, over the bytes the
// dataset lies in.
template <class Check>
auto Guard(const std::string& path, const DicomLimits& limits, Check check) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError("cannot open the file");
    std::uint8_t head[132] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (!LooksLikeDicom(head, static_cast<std::size_t>(in.gcount()))) throw InputError("not a DICOM file");
    try {
        guard::FileSource file(in);
        guard::Facts facts;
        guard::Walker walker(facts);
        const std::uint64_t start = walker.Meta(file);
        if (facts.transferSyntax != dicom::syntax::kDeflated) {
            walker.Top(file, start, facts.transferSyntax == dicom::syntax::kExplicitBig);
            return check(file, facts);
        }
        guard::InflatedSource inflated(file, start, limits.maxMemory);
        if (inflated.Size() == 0) guard::Fail("the deflated dataset is empty");
        walker.Top(inflated, 0, false);
        return check(inflated, facts);
    } catch (const guard::Broken& broken) {
        throw InputError(broken.reason);
    }
}

}  // namespace

DicomImageInfo CheckDicomFile(const std::string& path, const DicomLimits& limits) {
    return Guard(path, limits, [&](guard::Source& source, const guard::Facts& facts) {
        return guard::CheckImage(source, facts, limits);
    });
}

void CheckDicomStructure(const std::string& path, const DicomLimits& limits) {
    Guard(path, limits, [](guard::Source&, const guard::Facts&) {});
}

}  // namespace quorvel::tool
