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

#include "io/dicom_guard.h"

namespace quorvel::tool::dicom {

using gdcm::Tag;

inline const Tag kSopClassUid(0x0008, 0x0016);
inline const Tag kSopInstanceUid(0x0008, 0x0018);
inline const Tag kStudyInstanceUid(0x0020, 0x000D);
inline const Tag kSeriesInstanceUid(0x0020, 0x000E);
inline const Tag kRows(0x0028, 0x0010);
inline const Tag kColumns(0x0028, 0x0011);
inline const Tag kPixelData(0x7FE0, 0x0010);

// GDCM reports problems on stderr; the tool reports them itself, once per file.
void QuietToolkit();

// A text value without its padding; empty when absent.
std::string GetString(const gdcm::DataSet& ds, const Tag& tag);
// An unsigned 16-bit value read from its bytes; 0 when absent or short.
std::int32_t GetUS(const gdcm::DataSet& ds, const Tag& tag);

// The transfer syntaxes this build decodes, with the names errors use; null
// for any other.
const char* TransferSyntaxName(const std::string& uid);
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
gdcm::SmartPointer<gdcm::File> ReadDataSet(const std::string& path, bool withPixelData, const DicomLimits& limits);

}  // namespace quorvel::tool::dicom

#endif
