// Reading a corrections file and finding the entry that names an input. The
// file is parsed here, not by a general JSON library: every value is bounded
// (the file's size, its depth), every number is kept as its text until it is
// read as the integer it must be, and a key given twice is seen, not
// silently resolved.
#include "cli/corrections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>

#include "cli/json_text.h"

namespace quorvel::tool {
namespace {

// A text from the file as a message shows it: control characters as '?'.
std::string Printable(std::string text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters, turning every non-ASCII letter of a file name into question marks.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// ---- JSON text to values.

struct Value {
    // A Boolean has no field for its value; the parser leaves the word "true" or "false" in
    // `text`.
    enum Kind { Null, Boolean, Number, String, Array, Object } kind = Null;
    std::string text;  // a string's bytes, or a number as written
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;  // in order, duplicates kept
};

// A recursive-descent parser with one cursor, i_. Each function starts at the cursor and leaves it
// just behind what it has read; the first error throws InputError, so no partial value gets out.
// The text is held by reference and has to outlive the parser.
class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) {}

    // Parse stops after one value, so the end has to be tested separately: "{} x" would otherwise
    // be accepted as an empty object.
    Value Document() {
        Value value = Parse(0);
        Space();
        if (i_ != s_.size()) Fail("text after the end of the document");
        return value;
    }

private:
    // Reports the cursor counted from 1. Being noreturn, it can end a branch of a function that
    // returns a value.
    [[noreturn]] void Fail(const std::string& why) const {
        throw InputError("not valid JSON (byte " + std::to_string(i_ + 1) + "): " + why);
    }

    // These four characters are JSON's whole whitespace; isspace would also pass form feeds and
    // vertical tabs.
    void Space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // The end of the text reads as NUL, which spares the callers a bounds check. A real NUL byte
    // in the file looks the same, but it begins no token, so both end in an error.
    char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

    void Expect(char c) {
        if (Peek() != c) Fail(std::string("expected '") + c + "'");
        ++i_;
    }

    Value Parse(int depth) {
        // The document itself is depth 0, so with a limit of N the deepest value accepted is at
        // depth N - 1. The limit bounds the recursion and with it the stack a hostile or broken
        // file could use.
        if (depth >= kMaxJsonDepth) Fail("nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
        Space();
        Value v;
        const char c = Peek();
        if (c == '{') {
            v.kind = Value::Object;
            ++i_;
            Space();
            // The empty object is dealt with before the loop so that the loop can insist on a key
            // each time. That makes a comma before the closing brace, as in {"a":1,}, an error.
            if (Peek() == '}') {
                ++i_;
                return v;
            }
            for (;;) {
                Space();
                // StringBody would refuse a wrong character as well, but with a message about a
                // quote; this one says what the place calls for.
                if (Peek() != '"') Fail("expected a key");
                std::string key = StringBody();
                Space();
                Expect(':');
                // Duplicate keys are appended like any others. Refusing them is left to Members,
                // which knows the name of the object for its message.
                v.members.emplace_back(std::move(key), Parse(depth + 1));
                Space();
                if (Peek() == ',') {
                    ++i_;
                    continue;
                }
                Expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Value::Array;
            ++i_;
            Space();
            if (Peek() == ']') {
                ++i_;
                return v;
            }
            for (;;) {
                // After a comma the loop comes back here, and Parse refuses a closing bracket as a
                // value, so "[1,]" fails.
                v.items.push_back(Parse(depth + 1));
                Space();
                if (Peek() == ',') {
                    ++i_;
                    continue;
                }
                Expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Value::String;
            v.text = StringBody();
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = Value::Number;
            v.text = NumberText();
            return v;
        }
        for (const auto& [word, kind] : {std::pair<const char*, Value::Kind>{"true", Value::Boolean},
                                         {"false", Value::Boolean},
                                         {"null", Value::Null}}) {
            const std::size_t n = std::strlen(word);
            // Comparing n bytes from the cursor is fine near the end: a shorter remainder just
            // compares unequal. "trues" matches "true" here and fails afterwards, when the caller
            // finds the s.
            if (s_.compare(i_, n, word) == 0) {
                i_ += n;
                v.kind = kind;
                v.text = word;
                return v;
            }
        }
        Fail(c == '\0' ? "the text ends early" : "expected a value");
    }

    // The grammar's number, kept as written.
    std::string NumberText() {
        const std::size_t start = i_;
        // Tells whether at least one digit was read, as JSON requires after a minus, a point and
        // an exponent.
        const auto digits = [&] {
            const std::size_t from = i_;
            while (Peek() >= '0' && Peek() <= '9') ++i_;
            return i_ > from;
        };
        if (Peek() == '-') ++i_;
        // A leading zero stands alone. For "012" the number ends after the 0, and whoever called
        // Parse then stumbles over the 1.
        if (Peek() == '0')
            ++i_;
        else if (!digits())
            Fail("a malformed number");
        if (Peek() == '.') {
            ++i_;
            if (!digits()) Fail("a malformed number");
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++i_;
            if (Peek() == '+' || Peek() == '-') ++i_;
            if (!digits()) Fail("a malformed number");
        }
        return s_.substr(start, i_ - start);
    }

    unsigned Hex4() {
        // Checked once for all four digits, so that the loop can index the text directly.
        if (i_ + 4 > s_.size()) Fail("a malformed \\u escape");
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            // Each digit moves the earlier ones up four bits: "00e9" ends as 0xE9.
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= unsigned(c - 'A' + 10);
            else
                Fail("a malformed \\u escape");
        }
        return value;
    }

    // The leading byte carries the length and the highest bits, each following byte six more bits.
    // U+00E9 takes the second branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits give 0xA9.
    static void AppendUtf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    // A string from its opening quote: escapes decoded, raw text checked to be UTF-8.
    std::string StringBody() {
        Expect('"');
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) Fail("a string is not closed");
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            // Raw line breaks and tabs are refused along with the rest; JSON wants them escaped.
            if (c < 0x20) Fail("a control character inside a string");
            if (c == '\\') {
                ++i_;
                // At the end of the text Peek gives NUL, which matches no case and ends in the
                // default's error, so the cursor moved past the end is not used to read.
                const char e = Peek();
                ++i_;
                switch (e) {
                    case '"':
                    case '\\':
                    case '/':
                        out += e;
                        break;
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u': {
                        const unsigned unit = Hex4();
                        if (unit >= 0xD800 && unit <= 0xDBFF) {
                            if (s_.compare(i_, 2, "\\u") != 0) Fail("a lone high surrogate");
                            i_ += 2;
                            const unsigned low = Hex4();
                            if (low < 0xDC00 || low > 0xDFFF) Fail("a lone high surrogate");
                            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                        } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
                            out += char(unit & 0xFF);  // an escaped byte of a name that is not UTF-8
                        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                            Fail("a lone low surrogate that is no escaped byte");
                        } else {
                            AppendUtf8(out, unit);
                        }
                        break;
                    }
                    default:
                        Fail("an unknown escape");
                }
                continue;
            }
            // Raw text must be UTF-8: a valid sequence, copied whole.
            std::uint32_t code = 0;
            // Utf8Sequence gives the length in bytes of the sequence at the cursor, and 0 when
            // there is none; `code` is required by the call but not used here.
            const int length = Utf8Sequence(s_, i_, code);
            if (length == 0) Fail("text that is not UTF-8");
            out.append(s_, i_, static_cast<std::size_t>(length));
            i_ += static_cast<std::size_t>(length);
        }
    }

    const std::string& s_;
    std::size_t i_ = 0;
};

// ---- Values to corrections.

const char* KindName(Value::Kind kind) {
    switch (kind) {
        case Value::Null:
            return "null";
        case Value::Boolean:
            return "a boolean";
        case Value::Number:
            return "a number";
        case Value::String:
            return "a string";
        case Value::Array:
            return "an array";
        case Value::Object:
            return "an object";
    }
    return "a value";
}

// An object's members by key, each key at most once and one of `known`.
class Members {
public:
    // Checks the whole object at once, so the code reading fields later needs to ask only for
    // those it wants. `where` names the object in messages. The map points into `object`, which
    // must therefore outlive this and stay unchanged.
    Members(const Value& object, const std::string& where, std::initializer_list<const char*> known) {
        if (object.kind != Value::Object) throw InputError(where + " must be an object, not " + KindName(object.kind));
        // Built for the message about an unknown key, so that it can say which keys are read.
        std::string list;
        for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
        for (const auto& [key, value] : object.members) {
            bool isKnown = false;
            for (const char* k : known) isKnown = isKnown || key == k;
            if (!isKnown)
                throw InputError(where + ": unknown key \"" + Printable(key) + "\" (this version reads " + list + ")");
            // emplace does not replace an existing key but reports false, which is how the second
            // of two equal keys is noticed.
            if (!values_.emplace(key, &value).second)
                throw InputError(where + ": the key \"" + Printable(key) + "\" is given twice");
        }
    }

    // Null means that the key is absent; a key whose value is JSON null is found and has the kind
    // Null.
    const Value* Find(const char* key) const {
        const auto it = values_.find(key);
        return it == values_.end() ? nullptr : it->second;
    }

private:
    std::map<std::string, const Value*> values_;
};

// An optional key that is absent and one given as "" both return an empty text. With `isName` the
// empty string is refused, so there an empty result can only mean absent.
std::string Text(const Members& m, const char* key, const std::string& where, bool required, bool isName) {
    const Value* v = m.Find(key);
    if (v == nullptr) {
        if (required) throw InputError(where + ": \"" + key + "\" is missing");
        return {};
    }
    if (v->kind != Value::String)
        throw InputError(where + ": \"" + key + "\" must be a string, not " + KindName(v->kind));
    if (isName && v->text.empty()) throw InputError(where + ": \"" + key + "\" is empty");
    if (isName && v->text.find('\0') != std::string::npos)
        throw InputError(where + ": \"" + key + "\" holds a NUL, which no file name can");
    return v->text;
}

std::int32_t Integer(const Members& m, const char* key, const std::string& where, std::int64_t low, std::int64_t high) {
    const Value* v = m.Find(key);
    if (v == nullptr) throw InputError(where + ": \"" + key + "\" is missing");
    const std::string range = "an integer from " + std::to_string(low) + " to " + std::to_string(high);
    const std::string& t = v->text;
    // Points and exponents are refused by their spelling, whatever the value: 100.0 and 1e2 are
    // errors just as 1.5 is.
    if (v->kind != Value::Number || t.find_first_of(".eE") != std::string::npos)
        throw InputError(where + ": \"" + key + "\" must be " + range + ", not " +
                         (v->kind == Value::Number ? Printable(t) : std::string(KindName(v->kind))));
    // At most 10 digits fit in 32 bits; longer ones are out of range without overflow.
    const bool negative = t[0] == '-';
    // The grammar allows no leading zeros, so the number of digits measures the size of the value.
    // Ten digits reach at most 9999999999, which 64 bits hold; from eleven on the text is not
    // converted at all.
    const std::string digits = t.substr(negative ? 1 : 0);
    std::int64_t value = 0;
    if (digits.size() <= 10) value = std::stoll(digits);
    if (negative) value = -value;
    if (digits.size() > 10 || value < low || value > high)
        throw InputError(where + ": \"" + key + "\" is " + Printable(t) + ", out of range (" + range + ")");
    // The ranges asked for in this file lie between 0 and kMaxInt, so the narrowing loses nothing.
    // A caller with a wider range would need another return type.
    return static_cast<std::int32_t>(value);
}

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int32_t>::max();

// Tests the shape and not the calendar: each d of the form stands for a digit and any other
// character for itself. "2024-05-01T09:30" is the shortest text that passes.
bool IsIsoTime(const std::string& t) {
    // YYYY-MM-DDTHH:MM, then anything of a time's characters.
    static const char kForm[] = "dddd-dd-ddTdd:dd";
    // sizeof counts the terminating NUL, hence the 1 taken off here and in the loop; the form is
    // 16 characters long.
    if (t.size() < sizeof kForm - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof kForm; ++i)
        if (kForm[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kForm[i]) return false;
    // Seconds, fractions and a zone may follow, as in ":15.250Z" or ":15+02:00"; their order is
    // not checked.
    return t.find_first_not_of("0123456789:.+-TZ", sizeof kForm - 1) == std::string::npos;
}

}  // namespace

// `index` counts from 0 and the message from 1. The name in brackets is left out while it is
// unknown, as for an entry without a usable "file".
std::string DescribeEntry(const Correction& c, std::size_t index) {
    return "correction " + std::to_string(index + 1) + (c.file.empty() ? "" : " (" + Printable(c.file) + ")");
}

// Symbolic links and relative parts are resolved, which needs the file to exist. Any failure gives
// an empty string, and the callers take that as having no canonical path.
std::string CanonicalPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(path, error);
    return error ? std::string() : canonical.string();
}

Corrections Corrections::Load(const std::string& path) {
    // Opened without blocking and read only when it is a regular file: a FIFO
    // or a device named here would hold the run for ever.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw InputError(std::string("cannot be read: ") + std::strerror(errno));
    struct stat st {};
    // The test is made on the open descriptor, not on the path, so it is about the very file that
    // will be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw InputError("is not a regular file");
    }
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is repeated; other errors end the load.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first, because close may change errno before the message is built.
            const int error = errno;
            close(fd);
            throw InputError(std::string("cannot be read: ") + std::strerror(error));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each block instead of trusting the size fstat gave, as the file may grow
        // while it is read. At most one block of 65536 bytes beyond the limit is ever held.
        if (text.size() > kMaxCorrectionsBytes) {
            close(fd);
            throw InputError("is larger than " + std::to_string(kMaxCorrectionsBytes >> 20) +
                             " MiB, more than any corrections file of a review");
        }
    }
    close(fd);
    return Parse(text);
}

// Accepts a file whole or not at all: the first problem throws, and `out` is returned only after
// every entry and mark has been checked. The size is tested here as well because a text need not
// come from Load.
Corrections Corrections::Parse(const std::string& text) {
    if (text.size() > kMaxCorrectionsBytes)
        throw InputError("is larger than " + std::to_string(kMaxCorrectionsBytes >> 20) + " MiB");
    const Value document = Parser(text).Document();
    if (document.kind != Value::Object) throw InputError("expected an object with a \"corrections\" array");
    // `top` points into `document`, so both stay in scope until the end of the function.
    const Members top(document, "the corrections file",
                      {"schema", "tool", "review", "exported", "corrections", "reviewed"});
    // Called for the type check alone; the texts themselves are not used.
    Text(top, "tool", "the corrections file", false, false);
    Text(top, "review", "the corrections file", false, false);
    // A file without a schema is accepted, but one that is given must match exactly.
    if (const Value* schema = top.Find("schema");
        schema != nullptr && (schema->kind != Value::String || schema->text != kCorrectionsSchema))
        throw InputError(std::string("unknown schema (this tool reads ") + kCorrectionsSchema + ")");
    Corrections out;
    out.exported_ = Text(top, "exported", "the corrections file", false, false);
    // Asks whether the key is there, not whether the text is empty, so "exported": "" is refused
    // while leaving the key out is allowed.
    if (top.Find("exported") != nullptr && !IsIsoTime(out.exported_))
        throw InputError("\"exported\" is not an ISO 8601 time: " + Printable(out.exported_));
    const Value* list = top.Find("corrections");
    if (list == nullptr || list->kind != Value::Array)
        throw InputError("expected an object with a \"corrections\" array");
    for (std::size_t i = 0; i < list->items.size(); ++i) {
        Correction c;
        const Value& item = list->items[i];
        // The file first, so that every other message can name it.
        if (item.kind == Value::Object)
            for (const auto& [key, value] : item.members)
                if (key == "file" && value.kind == Value::String) c.file = value.text;
        // An item that is not an object reaches this with an empty file name; the Members
        // constructor on the next line then refuses it by its number.
        const std::string where = DescribeEntry(c, i);
        const Members m(item, where, {"file", "canonical", "width", "height", "left", "top", "right", "bottom"});
        c.file = Text(m, "file", where, true, true);
        c.canonical = Text(m, "canonical", where, false, true);
        // The order of these reads matters, since each bound comes from a value read before. With
        // width 100, left may be 0 to 99; with left 40, right may be 41 to 100. The rectangle thus
        // holds at least one column and one row and ends inside the image.
        c.width = Integer(m, "width", where, 1, kMaxInt);
        c.height = Integer(m, "height", where, 1, kMaxInt);
        c.rect.left = Integer(m, "left", where, 0, c.width - 1);
        c.rect.top = Integer(m, "top", where, 0, c.height - 1);
        c.rect.right = Integer(m, "right", where, c.rect.left + 1, c.width);
        c.rect.bottom = Integer(m, "bottom", where, c.rect.top + 1, c.height);
        // The position the entry will have once it is pushed at the end of this pass. The maps
        // store it instead of a pointer, which the growing vector would invalidate.
        const std::size_t index = out.entries_.size();
        out.byPath_.emplace(c.file, index);
        if (!c.canonical.empty()) out.byCanonical_.emplace(c.canonical, index);
        // The recorded canonical path is the one from when the file was exported; this is where
        // the name leads now. Both are entered, so either can match, and the comparison avoids
        // entering the same path twice.
        const std::string resolved = CanonicalPath(c.file);
        if (!resolved.empty() && resolved != c.canonical) out.byCanonical_.emplace(resolved, index);
        // Last on purpose: the move empties `c`, whose names the lines above still need.
        out.entries_.push_back(std::move(c));
    }
    // The key is optional, and without it the list of marks stays empty.
    if (const Value* marks = top.Find("reviewed")) {
        if (marks->kind != Value::Array)
            throw InputError(std::string("\"reviewed\" must be an array, not ") + KindName(marks->kind));
        for (std::size_t i = 0; i < marks->items.size(); ++i) {
            const std::string where = "review mark " + std::to_string(i + 1);
            const Members m(marks->items[i], where, {"file", "canonical", "state"});
            ReviewMark mark;
            mark.file = Text(m, "file", where, true, true);
            mark.canonical = Text(m, "canonical", where, false, true);
            const std::string state = Text(m, "state", where, true, false);
            // Checked before the conversion to a flag, which would otherwise read any unknown word
            // as not corrected.
            if (state != "ok" && state != "corrected")
                throw InputError(where + " (" + Printable(mark.file) + "): \"state\" must be \"ok\" or \"corrected\"");
            mark.corrected = state == "corrected";
            out.reviewed_.push_back(std::move(mark));
        }
    }
    return out;
}

// Looks an input up by its path as written and then by its canonical path, so "./a.png" finds an
// entry for "a.png" when both lead to the same file. An entry that matches both ways is listed
// twice; Resolve and Unmatched give the same result either way.
std::vector<std::size_t> Corrections::Named(const std::string& path) const {
    std::vector<std::size_t> named;
    for (auto [it, end] = byPath_.equal_range(path); it != end; ++it) named.push_back(it->second);
    const std::string canonical = CanonicalPath(path);
    if (!canonical.empty())
        for (auto [it, end] = byCanonical_.equal_range(canonical); it != end; ++it) named.push_back(it->second);
    return named;
}

std::vector<Correction> Corrections::Naming(const std::string& path) const {
    std::vector<Correction> named;
    for (std::size_t index : Named(path)) named.push_back(entries_[index]);
    return named;
}

// Returns nullopt when nothing names the file and throws when something does but cannot be used,
// so a correction is never dropped silently. Size and rectangle are checked against the image
// actually read.
std::optional<CropRect> Corrections::Resolve(const std::vector<Correction>& named, std::int32_t width,
                                             std::int32_t height) {
    const Correction* match = nullptr;
    for (const Correction& c : named) {
        // Comparing each entry with the one before is enough, since equality carries along the
        // list. Repeats that agree, including an entry found by both of its paths, pass.
        if (match != nullptr && (match->rect != c.rect || match->width != c.width || match->height != c.height))
            throw InputError("the corrections name this file more than once, with different rectangles");
        match = &c;
    }
    if (match == nullptr) return std::nullopt;
    if (match->width != width || match->height != height)
        throw InputError("the correction was made on a " + std::to_string(match->width) + " x " +
                         std::to_string(match->height) + " image, this one is " + std::to_string(width) + " x " +
                         std::to_string(height));
    // A parsed file's rectangles lie inside their own size; a host's own need not.
    const CropRect& r = match->rect;
    // right and bottom are exclusive, so they may equal the width and height; left and top must be
    // smaller than them, which refuses empty rectangles.
    if (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height || r.left >= r.right || r.top >= r.bottom)
        throw InputError("the corrected rectangle (left " + std::to_string(r.left) + ", top " + std::to_string(r.top) +
                         ", right " + std::to_string(r.right) + ", bottom " + std::to_string(r.bottom) +
                         ") does not lie inside the " + std::to_string(width) + " x " + std::to_string(height) +
                         " image");
    return r;
}

std::optional<CropRect> Corrections::For(const std::string& path, std::int32_t width, std::int32_t height) const {
    return Resolve(Naming(path), width, height);
}

// Returns positions in entries_, in file order, of the corrections that no input uses. With three
// entries and inputs naming the first and the third, the result is {1}.
std::vector<std::size_t> Corrections::Unmatched(const std::vector<std::string>& inputs) const {
    std::vector<bool> matched(entries_.size(), false);
    for (const std::string& input : inputs)
        for (std::size_t index : Named(input)) matched[index] = true;
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < matched.size(); ++i)
        if (!matched[i]) out.push_back(i);
    return out;
}

}  // namespace quorvel::tool
