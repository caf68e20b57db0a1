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

// Appends `in` as a JSON string literal, quotes included. C0 and C1 controls
// and DEL are written as \uXXXX escapes, so the text stays exact and the
// literal is safe to show on a terminal.
void appendJsonString(std::string& out, std::string_view in);
std::string jsonString(std::string_view in);

// Whether the code point of the well-formed sequence at the start of `s`
// (of length `n`) is a C1 control, U+0080 to U+009F.
bool isC1Control(std::string_view s, std::size_t n);

// For terminals: printable text kept; backslashes escaped; C0 controls, DEL
// and ill-formed bytes as \xNN; C1 controls as \u00NN. No quotes added.
std::string escapeControls(std::string_view in);

// escapeControls, and double quotes escaped too (for text shown in quotes).
std::string escapeForTerminal(std::string_view in);

// For messages to a terminal: like escapeControls but backslashes are kept,
// so that paths read as typed.
std::string escapeMessage(std::string_view in);

// One CSV field (RFC 4180 quoting), sanitized to UTF-8. The text is kept
// exact; pass it through escapeControls first when it goes to a terminal.
std::string csvField(std::string_view in);

}  // namespace quindral::reader
