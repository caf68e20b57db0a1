/*
 * Turns arbitrary bytes into text for JSON, CSV and terminals. The functions walk the input from
 * the front, with utf8SequenceLength() deciding whether a whole sequence can be taken or a single
 * ill-formed byte must be replaced or escaped. Each step removes at least one byte, so the loops
 * end on any input.
 */
#include "reader/TextEscape.h"

#include <fmt/format.h>

namespace quindral::reader {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// The first byte fixes the length and, for some values, narrows the second byte's range; later
// bytes need only be continuations. E0 80 80 fails as overlong because 80 is below A0, and ED A0
// 80 fails because it would be the surrogate U+D800.
std::size_t utf8SequenceLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        // Covers stray continuation bytes, C0 and C1, which could only start overlong forms, and
        // F5 to FF.
        return 0;
    }
    if (s.size() < len) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (!isContinuation(static_cast<unsigned char>(s[i]))) return 0;
    return len;
}

namespace {
// Copies the sequence at the front of `in`, or U+FFFD for one ill-formed
// byte, and drops it from `in`.
void takeSanitized(std::string& out, std::string_view& in) {
    const std::size_t n = utf8SequenceLength(in);
    if (n == 0) {
        out += kReplacement;
        // Dropping one byte lets decoding resume at the very next one. A four-byte sequence cut to
        // F0 9F 98 therefore gives three replacement characters.
        in.remove_prefix(1);
    } else {
        out.append(in.data(), n);
        in.remove_prefix(n);
    }
}
}  // namespace

void appendUtf8Sanitized(std::string& out, std::string_view in) {
    while (!in.empty()) takeSanitized(out, in);
}

void appendJsonString(std::string& out, std::string_view in) {
    out += '"';
    while (!in.empty()) {
        const auto c = static_cast<unsigned char>(in[0]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out += char(c);
            }
            in.remove_prefix(1);
            continue;
        }
        const std::size_t n = utf8SequenceLength(in);
        // Must come before takeSanitized(), which would copy a C1 control unchanged as well-formed
        // UTF-8.
        if (isC1Control(in, n)) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(in[1]));
            in.remove_prefix(n);
            continue;
        }
        takeSanitized(out, in);
    }
    out += '"';
}

std::string jsonString(std::string_view in) {
    std::string out;
    appendJsonString(out, in);
    return out;
}

bool isC1Control(std::string_view s, std::size_t n) {
    // The length is tested first, so s[1] is not read when n is 0 or 1.
    return n == 2 && static_cast<unsigned char>(s[0]) == 0xC2 && static_cast<unsigned char>(s[1]) <= 0x9F;
}

namespace {
// Shared by the three terminal escapers; the flags choose whether quotes and backslashes get a
// backslash in front.
void appendEscaped(std::string& out, std::string_view in, bool quotes, bool backslashes) {
    while (!in.empty()) {
        const auto c = static_cast<unsigned char>(in[0]);
        std::size_t n = c < 0x80 ? 1 : utf8SequenceLength(in);
        if ((quotes && c == '"') || (backslashes && c == '\\')) {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F || n == 0) {
            out += fmt::format("\\x{:02x}", c);
            // Only the byte just written is dropped. For the cut sequence E2 82 this gives \xe2
            // and then \x82.
            n = 1;
        } else if (isC1Control(in, n)) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(in[1]));
        } else {
            out.append(in.data(), n);
        }
        in.remove_prefix(n);
    }
}
}  // namespace

std::string escapeControls(std::string_view in) {
    std::string out;
    appendEscaped(out, in, false, true);
    return out;
}

std::string escapeForTerminal(std::string_view in) {
    std::string out;
    appendEscaped(out, in, true, true);
    return out;
}

std::string escapeMessage(std::string_view in) {
    std::string out;
    appendEscaped(out, in, false, false);
    return out;
}

std::string csvField(std::string_view in) {
    std::string clean;
    appendUtf8Sanitized(clean, in);
    // A field is quoted only if it holds a comma, quote or line break. Inner quotes are doubled,
    // so a"b becomes "a""b".
    if (clean.find_first_of(",\"\r\n") == std::string::npos) return clean;
    std::string out = "\"";
    for (char c : clean) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace quindral::reader
