// Which values the presentation state writer takes as valid for their value
// representation, against the forms the DICOM standard gives for each (PS3.5
// 6.2): one table of values that must pass and values that must not.
#include <gtest/gtest.h>

#include "io/dicom_values.h"

namespace quorvel::tool::dicom {
namespace {

struct ValueCase {
    gdcm::VR::VRType vr;
    const char* value;
    bool valid;
};

TEST(DicomValues, FormsOfEachValueRepresentation) {
    const std::string fiftySix(56, 'd'), sixtyFive(65, 'a');
    const ValueCase cases[] = {
        {gdcm::VR::DA, "20001111", true},
        {gdcm::VR::DA, "", true},             // empty is a value of its own
        {gdcm::VR::DA, "1995.07.20", false},  // the retired form with dots
        {gdcm::VR::DA, "20001311", false},
        {gdcm::VR::DA, fiftySix.c_str(), false},
        {gdcm::VR::TM, "11", true},
        {gdcm::VR::TM, "1122", true},
        {gdcm::VR::TM, "112207.123456 ", true},
        {gdcm::VR::TM, "11:22:07", false},
        {gdcm::VR::TM, "112207.1234567", false},
        {gdcm::VR::TM, "250000", false},
        {gdcm::VR::CS, "M", true},
        {gdcm::VR::CS, "ISO_IR 100", true},
        {gdcm::VR::CS, "ORIGINAL\\PRIMARY", true},
        {gdcm::VR::CS, "?", false},
        {gdcm::VR::CS, "male", false},
        {gdcm::VR::CS, "ABCDEFGHIJKLMNOPQ", false},  // 17 characters
        {gdcm::VR::DS, "5.6120501942e-06", true},
        {gdcm::VR::DS, " -.5 ", true},
        {gdcm::VR::DS, "0\\1", true},
        {gdcm::VR::DS, "1,5", false},
        {gdcm::VR::DS, "0.107740139628251", false},  // 17 characters
        {gdcm::VR::DS, "e5", false},
        {gdcm::VR::IS, "1\\1", true},
        {gdcm::VR::IS, "-2147483648", true},
        {gdcm::VR::IS, "2147483648", false},
        {gdcm::VR::IS, "1.0", false},
        {gdcm::VR::UI, "1.2.840.10008.5.1.4.1.1.11.1", true},
        {gdcm::VR::UI, "1.2.0.3", true},
        {gdcm::VR::UI, "999.999.01.23.45.6789", false},
        {gdcm::VR::UI, "1..2", false},
        {gdcm::VR::UI, "1.2.a", false},
        {gdcm::VR::SH, "ID42", true},
        {gdcm::VR::SH, "ACCESSION-NUMBER-20C", false},
        {gdcm::VR::LO, "two\tcolumns", false},
        {gdcm::VR::LO, sixtyFive.c_str(), false},
        {gdcm::VR::PN, "Doe^John^^Dr^", true},
        {gdcm::VR::PN, "Doe^John=Yamada^Taro=Ideographic", true},
        {gdcm::VR::PN, "a=b=c=d", false},
        {gdcm::VR::PN, "a^b^c^d^e^f", false},
    };
    const Repertoire ascii;
    for (const ValueCase& c : cases)
        EXPECT_EQ(ValueProblem(c.vr, c.value, ascii).empty(), c.valid)
            << gdcm::VR::GetVRString(c.vr) << " [" << c.value << "]: " << ValueProblem(c.vr, c.value, ascii);

    // Bytes above 0x7F need a declared character set; under UTF-8 lengths count characters.
    const std::string accented = "M\xC3\xBCller^J\xC3\xBCrgen";
    EXPECT_FALSE(ValueProblem(gdcm::VR::PN, accented, ascii).empty());
    Repertoire utf8;
    utf8.declared = utf8.utf8 = true;
    EXPECT_TRUE(ValueProblem(gdcm::VR::PN, accented, utf8).empty());
    std::string sixteenWide;
    for (int i = 0; i < 16; ++i) sixteenWide += "\xC3\xBC";  // 16 characters in 32 bytes
    EXPECT_TRUE(ValueProblem(gdcm::VR::SH, sixteenWide, utf8).empty());
    EXPECT_FALSE(ValueProblem(gdcm::VR::SH, sixteenWide + "\xC3\xBC", utf8).empty());
}

}  // namespace
}  // namespace quorvel::tool::dicom
