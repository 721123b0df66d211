// Whether DICOM values copied from an image are valid for their value
// representation, and whether a lookup table is consistent, so that a writer
// building a new object (the presentation state) carries only valid values.
// The reasons never quote the value: it may be a patient's data.
#ifndef QUORVEL_TOOLS_IO_DICOM_VALUES_H
#define QUORVEL_TOOLS_IO_DICOM_VALUES_H

#include <string>

#include <gdcmDataSet.h>
#include <gdcmVR.h>

namespace quorvel::tool::dicom {

// How text values of a dataset are encoded, from Specific Character Set.
struct Repertoire {
    bool declared = false;        // a Specific Character Set is present: bytes above 0x7F may appear
    bool utf8 = false;            // ISO_IR 192: lengths count characters, not bytes
    bool codeExtensions = false;  // ISO 2022 escapes: lengths in bytes are not characters, not checked
};
Repertoire RepertoireOf(const gdcm::DataSet& ds);

// Empty when `value` (the element's bytes, padding included) is valid for
// `vr`: its length, characters and form (dates, times, numbers, UIDs), per
// value of a multi-valued element. Otherwise why not, for a note.
std::string ValueProblem(gdcm::VR::VRType vr, const std::string& value, const Repertoire& repertoire);

// Empty when a Modality LUT or VOI LUT Sequence item is complete and its LUT
// Descriptor agrees with its LUT Data: 8 or 16 bits per entry for a Modality
// LUT (8 to 16 for a VOI LUT), as many entries as described (two per 16-bit
// word for 8-bit entries), and entries that need all the bits declared.
// `modality` also asks for a Modality LUT Type.
std::string LutProblem(const gdcm::DataSet& item, bool modality);

}  // namespace quorvel::tool::dicom

#endif
