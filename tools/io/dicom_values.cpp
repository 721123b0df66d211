// Value checks for the DICOM writers: value representations and lookup tables.
#include "io/dicom_values.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "io/dicom_internal.h"

namespace quorvel::tool::dicom {
namespace {

// Decides whether values and lookup tables are fit to be written, answering with an empty string
// when they are and otherwise with a phrase saying which rule failed. ValueProblem strips padding,
// judges ST, LT and UI whole, and passes other values through a character check before splitting
// them at backslashes for the check of their VR. Lengths depend on the character set, so the
// caller first gets a Repertoire from RepertoireOf for the data set the value belongs to.
// LutProblem works apart from this, on the raw bytes of one LUT item. The functions share no
// state.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Strips trailing spaces and NULs but only spaces in front. An all-blank value gives an empty
// string, because the end moves back to 0.
std::string Trimmed(const std::string& value) {
    std::size_t end = value.size();
    while (end > 0 && (value[end - 1] == ' ' || value[end - 1] == '\0')) --end;
    std::size_t start = 0;
    while (start < end && value[start] == ' ') ++start;
    return value.substr(start, end - start);
}

// Keeps empty parts, so "1..2" split at dots gives "1", "" and "2", and an empty string gives one
// empty part. UidProblem relies on this to find empty components.
std::vector<std::string> Split(const std::string& value, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = value.find(separator, start);
        parts.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Characters of a text value: UTF-8 counts code points; other repertoires bytes.
std::size_t Characters(const std::string& text, const Repertoire& repertoire) {
    if (!repertoire.utf8) return text.size();
    std::size_t count = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the two bytes C3 A9
    // count as one.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// Reads, for instance, "a value of 20 characters, where SH allows 16". It gives the length but
// never the value.
std::string TooLong(const char* vr, std::size_t length, std::size_t limit) {
    return "a value of " + std::to_string(length) + " characters, where " + vr + " allows " + std::to_string(limit);
}

// Text of the string VRs: no control characters but ESC (code extensions), and
// bytes above 0x7F only under a declared character set.
std::string TextProblem(const std::string& text, const Repertoire& repertoire, bool allowBackslash) {
    // The unsigned type matters: as a signed char, a byte such as 0xC3 would be negative and be
    // taken for a control character.
    for (unsigned char c : text) {
        // Without a declared character set, ESC falls through to the next test and is refused.
        if (c == 0x1B && repertoire.declared) continue;
        if (c < 0x20 || c == 0x7F) return "a control character";
        if (c >= 0x80 && !repertoire.declared)
            return "characters outside the default repertoire, with no Specific Character Set";
        if (c == '\\' && !allowBackslash) return "a backslash inside a value";
    }
    return {};
}

std::string DateProblem(const std::string& v) {
    if (v.size() != 8) return "a date of " + std::to_string(v.size()) + " characters, where DA is 8 digits YYYYMMDD";
    for (char c : v)
        if (!IsDigit(c)) return "a date with a character other than a digit, where DA is YYYYMMDD";
    // Length and digits are checked by now, so std::stoi cannot throw here.
    const int month = std::stoi(v.substr(4, 2)), day = std::stoi(v.substr(6, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) return "a date with no such month or day";
    return {};
}

std::string TimeProblem(const std::string& v) {
    // HH, HHMM, HHMMSS or HHMMSS.F to HHMMSS.FFFFFF.
    const std::size_t dot = v.find('.');
    // Without a dot, find gives npos and substr takes the whole value.
    const std::string whole = v.substr(0, dot);
    if (whole.size() != 2 && whole.size() != 4 && whole.size() != 6) return "a time not of the form HHMMSS.FFFFFF";
    for (char c : whole)
        if (!IsDigit(c)) return "a time with a character other than a digit, where TM is HHMMSS.FFFFFF";
    if (dot != std::string::npos) {
        const std::string fraction = v.substr(dot + 1);
        // A fraction is allowed only after full seconds: "103015.5" passes, "1030.5" does not.
        if (whole.size() != 6 || fraction.empty() || fraction.size() > 6) return "a time with a malformed fraction";
        for (char c : fraction)
            if (!IsDigit(c)) return "a time with a malformed fraction";
    }
    // Seconds may reach 60, for a leap second.
    const int limits[3] = {23, 59, 60};
    // Checks only the pairs that are present: "2359" is tested as 23 and 59, and the limit for
    // seconds is not used.
    for (std::size_t i = 0; i * 2 < whole.size(); ++i)
        if (std::stoi(whole.substr(i * 2, 2)) > limits[i]) return "a time with no such hour, minute or second";
    return {};
}

// Scans by hand, so the result does not depend on the locale and words such as "nan" are refused.
// In "-1.5e3" the sign, two digits and exponent use up the whole value.
std::string DecimalProblem(const std::string& v) {
    if (v.size() > 16) return TooLong("DS", v.size(), 16);
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < v.size() && IsDigit(v[i])) ++i, ++digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && IsDigit(v[i])) ++i, ++digits;
    }
    // Digits on either side of the point count together, so "5." and ".5" pass while "." and an
    // empty value do not.
    if (digits == 0) return "a decimal string that is not a number";
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < v.size() && IsDigit(v[i])) ++i, ++exponent;
        if (exponent == 0) return "a decimal string with a malformed exponent";
    }
    // Anything left over, such as the x in "1.5x", makes the value invalid.
    if (i != v.size()) return "a decimal string that is not a number";
    return {};
}

std::string IntegerProblem(const std::string& v) {
    if (v.size() > 12) return TooLong("IS", v.size(), 12);
    std::size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
    if (i == v.size()) return "an integer string that is not a number";
    for (; i < v.size(); ++i)
        if (!IsDigit(v[i])) return "an integer string that is not a number";
    // At most 12 characters, all digits after the sign, always fit a long long, so std::stoll
    // cannot throw. The range test then refuses 2147483648 but accepts -2147483648.
    const long long n = std::stoll(v);
    if (n < -2147483648LL || n > 2147483647LL) return "an integer string out of range";
    return {};
}

std::string UidProblem(const std::string& v) {
    if (v.size() > 64) return TooLong("UI", v.size(), 64);
    for (const std::string& component : Split(v, '.')) {
        if (component.empty()) return "a UID with an empty component";
        for (char c : component)
            if (!IsDigit(c)) return "a UID with a character other than a digit or a dot";
        // A lone 0 is a valid component, so "1.0.2" passes and "1.02" does not.
        if (component.size() > 1 && component[0] == '0') return "a UID component with a leading zero";
    }
    return {};
}

std::string CodeStringProblem(const std::string& v) {
    // The caller has trimmed the value, so padding does not count toward the 16 characters.
    if (v.size() > 16) return TooLong("CS", v.size(), 16);
    for (char c : v)
        if (!((c >= 'A' && c <= 'Z') || IsDigit(c) || c == ' ' || c == '_'))
            return "a code string with a character other than capitals, digits, space and underscore";
    return {};
}

// The limit of 64 applies to each group between equals signs, not to the whole name. It is skipped
// under code extensions, where a byte count would include the escape sequences.
std::string PersonNameProblem(const std::string& v, const Repertoire& repertoire) {
    const std::vector<std::string> groups = Split(v, '=');
    if (groups.size() > 3) return "a person name with more than three component groups";
    for (const std::string& group : groups) {
        if (!repertoire.codeExtensions && Characters(group, repertoire) > 64)
            return TooLong("PN", Characters(group, repertoire), 64) + " per component group";
        if (Split(group, '^').size() > 5) return "a person name with more than five components";
    }
    return {};
}

// Reads the 16-bit little endian value number index, so bytes 00 10 give 4096. It does not check
// bounds: the caller must know that the string holds 2 * index + 2 bytes.
std::uint32_t Word(const std::string& bytes, std::size_t index) {
    return std::uint32_t(std::uint8_t(bytes[2 * index])) | (std::uint32_t(std::uint8_t(bytes[2 * index + 1])) << 8);
}

// Keeps the value as stored, unlike GetString, because in binary data a trailing 0x00 or 0x20 is
// part of a number. An absent element and an empty one both give an empty string.
std::string Bytes(const gdcm::DataSet& ds, const Tag& tag) {
    if (!ds.FindDataElement(tag)) return {};
    const gdcm::ByteValue* value = ds.GetDataElement(tag).GetByteValue();
    return value == nullptr ? std::string() : std::string(value->GetPointer(), value->GetLength());
}

}  // namespace

Repertoire RepertoireOf(const gdcm::DataSet& ds) {
    Repertoire r;
    const std::string set = GetString(ds, Tag(0x0008, 0x0005));
    // Declared even when the first of several values is empty, since the backslash after it is
    // still there.
    r.declared = !set.empty();
    r.utf8 = set.find("ISO_IR 192") != std::string::npos;
    r.codeExtensions = set.find("2022") != std::string::npos;
    return r;
}

std::string ValueProblem(gdcm::VR::VRType vr, const std::string& value, const Repertoire& repertoire) {
    std::string raw = value;
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\0')) raw.pop_back();
    // A value of nothing but padding counts as empty and is no problem; whether the attribute may
    // be empty is for the caller to decide.
    if (raw.empty()) return {};
    // ST and LT are free text in which a backslash is an ordinary character and line breaks are
    // allowed, so they must be handled before the stricter check and the split below.
    switch (vr) {
        case gdcm::VR::ST:
        case gdcm::VR::LT: {
            const std::size_t limit = vr == gdcm::VR::ST ? 1024 : 10240;
            for (unsigned char c : raw)
                if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t' && c != '\f' && c != 0x1B) || c == 0x7F)
                    return "a control character";
            if (!repertoire.codeExtensions && Characters(raw, repertoire) > limit)
                return TooLong(vr == gdcm::VR::ST ? "ST" : "LT", Characters(raw, repertoire), limit);
            return {};
        }
        case gdcm::VR::UI:
            return UidProblem(raw);
        default:
            break;
    }
    // The separators between values are still in the text, so backslashes have to be allowed here.
    if (const std::string problem = TextProblem(raw, repertoire, true); !problem.empty()) return problem;
    for (const std::string& part : Split(raw, '\\')) {
        const std::string v = Trimmed(part);
        std::string problem;
        switch (vr) {
            case gdcm::VR::CS:
                problem = CodeStringProblem(v);
                break;
            case gdcm::VR::DA:
                // An empty part between separators passes for DA and TM, while the DS and IS
                // checks report it as not a number.
                problem = v.empty() ? std::string() : DateProblem(v);
                break;
            case gdcm::VR::TM:
                problem = v.empty() ? std::string() : TimeProblem(v);
                break;
            case gdcm::VR::DS:
                problem = DecimalProblem(v);
                break;
            case gdcm::VR::IS:
                problem = IntegerProblem(v);
                break;
            case gdcm::VR::PN:
                problem = PersonNameProblem(v, repertoire);
                break;
            case gdcm::VR::SH:
            case gdcm::VR::LO: {
                const std::size_t limit = vr == gdcm::VR::SH ? 16 : 64;
                if (!repertoire.codeExtensions && Characters(v, repertoire) > limit)
                    problem = TooLong(vr == gdcm::VR::SH ? "SH" : "LO", Characters(v, repertoire), limit);
                break;
            }
            // Other VRs get only the character check made before the split.
            default:
                break;
        }
        if (!problem.empty()) return problem;
    }
    return {};
}

std::string LutProblem(const gdcm::DataSet& item, bool modality) {
    const std::string descriptor = Bytes(item, Tag(0x0028, 0x3002));
    const std::string data = Bytes(item, Tag(0x0028, 0x3006));
    // Three 16-bit values take six bytes, and the Word calls on the descriptor below depend on
    // that size.
    if (descriptor.size() != 6) return "its LUT Descriptor is missing or does not hold three values";
    if (data.empty()) return "it has no LUT Data";
    if (modality && GetString(item, Tag(0x0028, 0x3004)).empty()) return "it has no Modality LUT Type";
    // The count is a 16-bit number that cannot hold 65536, so the standard writes that as 0.
    const std::uint32_t entries = Word(descriptor, 0) == 0 ? 65536u : Word(descriptor, 0);
    const std::uint32_t bits = Word(descriptor, 2);
    // A Modality LUT has entries of 8 or 16 bits; a VOI LUT of 8 to 16.
    if (modality ? bits != 8 && bits != 16 : bits < 8 || bits > 16)
        return "its LUT Descriptor gives " + std::to_string(bits) + " bits per entry, where " +
               (modality ? "8 or 16 are" : "8 to 16 are") + " allowed";
    // Eight-bit entries take a byte each, rounded up to an even length: 255 entries give 256 / 2 *
    // 2 = 256 bytes, and 256 entries also give 256. Wider entries take two bytes, so 4096 entries
    // of 12 bits need 8192.
    const std::size_t expected = bits == 8 ? (entries + 1) / 2 * 2 : std::size_t(entries) * 2;
    // An exact match also keeps the loop over the entries below inside the data.
    if (data.size() != expected)
        return "its LUT Descriptor gives " + std::to_string(entries) + " entries of " + std::to_string(bits) +
               " bits, which take " + std::to_string(expected) + " bytes, but its LUT Data has " +
               std::to_string(data.size());
    if (bits > 8) {
        std::uint32_t largest = 0;
        for (std::size_t i = 0; i < entries; ++i) largest = std::max(largest, Word(data, i));
        // Finds the smallest width from 8 to 16 bits that holds the largest entry: 4095 shifted
        // right by 11 is 1 and by 12 is 0, so it needs 12.
        std::uint32_t needed = 8;
        while (needed < 16 && (largest >> needed) != 0) ++needed;
        // With 12 bits declared, a largest entry of 4096 needs 13 and is refused here, while one
        // of 1000 needs 10 and is refused by the next test.
        if (needed > bits)
            return "its entries need " + std::to_string(needed) + " bits, more than the " + std::to_string(bits) +
                   " its LUT Descriptor gives";
        // Validators take a descriptor that declares more bits than the entries
        // use as inconsistent.
        if (needed < bits)
            return "its LUT Descriptor gives " + std::to_string(bits) + " bits per entry but its largest entry needs " +
                   std::to_string(needed);
    }
    return {};
}

}  // namespace quorvel::tool::dicom
