// What the DICOM guard, reader and writers share inside the tool's I/O layer:
// attribute tags, value access in GDCM's in-memory little endian, and the
// guarded read the writers start from. Not for use outside tools/io.
#ifndef QUORVEL_TOOLS_IO_DICOM_INTERNAL_H
#define QUORVEL_TOOLS_IO_DICOM_INTERNAL_H

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmImageReader.h>
#include <gdcmSmartPointer.h>
#include <gdcmTag.h>

#include "io/dicom_image_info.h"
#include "io/dicom_tags.h"

namespace quorvel::tool::dicom {

using gdcm::Tag;

// GDCM's form of a tag the tool names.
inline Tag ToTag(std::uint32_t t) { return Tag(static_cast<std::uint16_t>(t >> 16), static_cast<std::uint16_t>(t)); }
inline const Tag kSopClassUid = ToTag(tag::kSopClassUid);
inline const Tag kSopInstanceUid = ToTag(tag::kSopInstanceUid);
inline const Tag kStudyInstanceUid = ToTag(tag::kStudyInstanceUid);
inline const Tag kSeriesInstanceUid = ToTag(tag::kSeriesInstanceUid);
inline const Tag kRows = ToTag(tag::kRows);
inline const Tag kColumns = ToTag(tag::kColumns);
inline const Tag kPixelData = ToTag(tag::kPixelData);

// GDCM reports problems on stderr; the tool reports them itself, once per file.
void QuietToolkit();

// A text value without its padding; empty when absent.
std::string GetString(const gdcm::DataSet& ds, const Tag& tag);
// An unsigned 16-bit value read from its bytes; 0 when absent or short.
std::int32_t GetUS(const gdcm::DataSet& ds, const Tag& tag);

// The name errors use of a transfer syntax this build decodes; null for any other.
inline const char* TransferSyntaxName(const std::string& uid) {
    const syntax::Syntax* decoded = syntax::Find(uid);
    return decoded != nullptr ? decoded->name : nullptr;
}
std::string TransferSyntaxUid(const gdcm::File& file);

// GDCM reports failure by result or by exception; either is a false here.
template <class Step>
bool Succeeds(Step step) {
    try {
        return step();
    } catch (const std::exception&) {
        return false;
    }
}

// One decoded frame: the stored words with only the Bits Stored bits kept, in place.
struct Frame {
    std::int32_t width = 0, height = 0;
    int bitsAllocated = 16, bitsStored = 16, highBit = 15;
    bool isSigned = false;
    std::string photometric;
    std::vector<std::uint16_t> words;
};

// The guard, then GDCM's image reader; InputError for anything unreadable.
DicomImageInfo ReadImage(gdcm::ImageReader& reader, const std::string& path, const DicomLimits& limits);
// One frame (as for ReadDicom) of an image ReadImage has read, as the guard found it.
Frame DecodeFrame(const gdcm::ImageReader& reader, const DicomImageInfo& info, int frame);

// The dataset of a file, without decoding its pixels; the shutter state does
// not even read them. GDCM objects are reference counted and must live on the
// heap: a Writer or filter given a File takes a reference to it.
// With imageRequired false, the file need only pass the guard's structural
// checks (a presentation state, say, holds no image).
gdcm::SmartPointer<gdcm::File> ReadDataSet(const std::string& path, bool withPixelData, const DicomLimits& limits,
                                           bool imageRequired = true);

}  // namespace quorvel::tool::dicom

#endif
