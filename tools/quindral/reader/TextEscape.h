#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quindral::reader {

// Scope names are arbitrary bytes. These helpers turn them into text that is
// safe for each output: always valid UTF-8, with control characters escaped.

// Length (1-4) of the well-formed UTF-8 sequence at the start of `s`, or 0 if
// it is not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8SequenceLength(std::string_view s);

// Appends `in` with every ill-formed byte replaced by U+FFFD.
void appendUtf8Sanitized(std::string& out, std::string_view in);

// Appends `in` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view in);
std::string jsonString(std::string_view in);

// For terminals and dumps: printable text kept, quotes and backslashes
// escaped, control characters and ill-formed bytes as \xNN. No quotes added.
std::string escapeForTerminal(std::string_view in);

// One CSV field (RFC 4180 quoting), sanitized to UTF-8.
std::string csvField(std::string_view in);

}  // namespace quindral::reader
