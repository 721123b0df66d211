/*
 * Writes JSON text by recursion: JsonText walks arrays and objects and passes string values and
 * keys to JsonString, which cuts the bytes into sequences with Utf8Sequence. The decoder's result
 * steers the writer twice, choosing the form of the output and how far to advance. Bytes it
 * refuses are used up one at a time, so bad input lengthens the text but doesn't stop it.
 */
#include "cli/json_text.h"

#include <cstdint>
#include <cstdio>

namespace quorvel::tool {
namespace {

// The mask keeps the result at six characters; a code point above U+FFFF must be split into two
// halves before it gets here.
void Escape(std::string& out, std::uint32_t unit) {
    char text[16];
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(unit & 0xFFFF));
    out += text;
}

}  // namespace

int Utf8Sequence(const std::string& s, std::size_t i, std::uint32_t& code) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned lead = byte(i);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    int length = 0;
    std::uint32_t minimum = 0;
    // C0 and C1 are left out because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // Tested before any continuation byte is read, so a sequence cut short by the end of the
    // string is refused.
    if (i + length > s.size()) return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned next = byte(i + k);
        if ((next & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
        code = code << 6 | (next & 0x3F);
    }
    // The minimum catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
    // 0x800.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

std::string JsonString(const std::string& bytes, bool asciiOnly) {
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint32_t code = 0;
        const int length = Utf8Sequence(bytes, i, code);
        if (length == 0) {
            Escape(out, 0xDC00 | static_cast<unsigned char>(bytes[i]));  // a byte of no valid sequence
            // Only one byte is passed over, so a valid sequence right after a bad byte is still
            // recognised.
            ++i;
            continue;
        }
        if (code == '"' || code == '\\') {
            out += '\\';
            out += static_cast<char>(code);
        } else if (code < 0x20) {
            switch (code) {
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    Escape(out, code);
            }
        } else if (code >= 0x80 && asciiOnly) {
            if (code > 0xFFFF) {
                Escape(out, 0xD800 + ((code - 0x10000) >> 10));
                Escape(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
                Escape(out, code);
            }
        } else {
            out.append(bytes, i, static_cast<std::size_t>(length));
        }
        i += static_cast<std::size_t>(length);
    }
    return out + "\"";
}

std::string JsonText(const nlohmann::ordered_json& value, bool asciiOnly) {
    if (value.is_string()) return JsonString(value.get_ref<const std::string&>(), asciiOnly);
    if (value.is_array()) {
        std::string out = "[";
        // A size above 1 means an item already follows the bracket, so the first gets no comma.
        for (const auto& item : value) out += (out.size() > 1 ? "," : "") + JsonText(item, asciiOnly);
        return out + "]";
    }
    if (value.is_object()) {
        std::string out = "{";
        for (const auto& [key, item] : value.items())
            out += (out.size() > 1 ? "," : "") + JsonString(key, asciiOnly) + ":" + JsonText(item, asciiOnly);
        return out + "}";
    }
    return value.dump();  // numbers, booleans and null, as the library writes them
}

}  // namespace quorvel::tool
