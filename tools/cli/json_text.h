// JSON text of the tool's reports and of the review page's data, with file
// names carried byte for byte: a name (or any text) that is not valid UTF-8
// has each byte outside a valid sequence written as the escape \udcXX, a lone
// low surrogate U+DC80 to U+DCFF (XX the byte), the form Python's
// surrogateescape gives such bytes. JavaScript keeps such a string as it is
// and JSON.stringify writes it back the same; ReadJsonText (corrections.h)
// turns each such escape back into its byte. Valid UTF-8 can hold no
// surrogate, so no name of valid UTF-8 is ever read as another.
#ifndef QUORVEL_TOOLS_CLI_JSON_TEXT_H
#define QUORVEL_TOOLS_CLI_JSON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::tool {

// The length of the valid UTF-8 sequence at s[i] (1 to 4), with its code
// point; 0 when the bytes there are not one (overlong, a surrogate, beyond
// U+10FFFF, or cut short).
int Utf8Sequence(const std::string& s, std::size_t i, std::uint32_t& code);

// A string as a JSON string literal, quotes included; asciiOnly escapes every
// character beyond ASCII as \uXXXX too.
std::string JsonString(const std::string& bytes, bool asciiOnly);

// The value as compact JSON text (no spaces), its strings as JsonString writes them.
std::string JsonText(const nlohmann::ordered_json& value, bool asciiOnly);

}  // namespace quorvel::tool

#endif
