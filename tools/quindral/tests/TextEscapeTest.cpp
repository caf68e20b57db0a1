/*
 * Checks JSON string literals, terminal text and CSV fields against fixed inputs and expected
 * outputs. Each JSON literal is also read back by a real parser, so it has to be valid JSON and
 * not merely equal to the table.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reader/TextEscape.h"

namespace quindral::reader {
namespace {

struct EscapeCase {
    const char* label;
    std::string raw;
    std::string json;      // literal written
    // Differs from raw where the input is not valid UTF-8, since the replacement cannot be undone.
    std::string decoded;   // what a JSON parser reads back
    std::string terminal;  // escapeForTerminal
};

TEST(TextEscape, EveryOutputGetsValidEscapedText) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<EscapeCase> cases{
        {"plain", "main", "\"main\"", "main", "main"},
        {"empty", "", "\"\"", "", ""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c", "a\\\"b\\\\c"},
        {"named control characters", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t", "\\x08\\x0c\\x0a\\x0d\\x09"},
        {"other control characters", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\"",
         std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
        {"valid multi-byte UTF-8", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\"", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
         "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"stray continuation and bad lead bytes", "a\x80z\xFF\xC0\xAF", "\"a" + fffd + "z" + fffd + fffd + fffd + "\"",
         "a" + fffd + "z" + fffd + fffd + fffd, "a\\x80z\\xff\\xc0\\xaf"},
        {"truncated sequence at the end", "ab\xE2\x82", "\"ab" + fffd + fffd + "\"", "ab" + fffd + fffd, "ab\\xe2\\x82"},
        {"surrogate encoded in UTF-8", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\"", fffd + fffd + fffd,
         "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\"", fffd + fffd + fffd + fffd,
         "\\xf4\\x90\\x80\\x80"},
        {"embedded zero byte", std::string("a\0b", 3), "\"a\\u0000b\"", std::string("a\0b", 3), "a\\x00b"},
        {"C1 controls, CSI among them", "x\xC2\x80\xC2\x9B" "1m\xC2\x9F\xC2\xA0", "\"x\\u0080\\u009b1m\\u009f\xC2\xA0\"",
         "x\xC2\x80\xC2\x9B" "1m\xC2\x9F\xC2\xA0", "x\\u0080\\u009b1m\\u009f\xC2\xA0"},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string literal = jsonString(c.raw);
        EXPECT_EQ(literal, c.json);
        // parse throws on invalid UTF-8 or a bare control character, which fails the test.
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), c.decoded);
        EXPECT_EQ(escapeForTerminal(c.raw), c.terminal);
    }
}

TEST(TextEscape, CsvFieldsQuoteOnlyWhenNeeded) {
    EXPECT_EQ(csvField("plain"), "plain");
    EXPECT_EQ(csvField("a,b"), "\"a,b\"");
    EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csvField("two\nlines"), "\"two\nlines\"");
    // A replaced byte alone is no reason for quotes.
    EXPECT_EQ(csvField("\xFF"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quindral::reader
