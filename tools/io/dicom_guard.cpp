// The DICOM guard's entry: the walk over the file's elements (guard/
// element_walk), then the image checks (guard/image_checks) with the code
// streams' (guard/code_streams). Any check that fails throws inside the guard;
// here that becomes one InputError.
#include "io/dicom_guard.h"

#include <fstream>

#include "io/dicom_tags.h"
#include "io/guard/element_walk.h"
#include "io/guard/image_checks.h"
#include "io/image.h"

namespace quorvel::tool {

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
