// The name QUINDRAL_TRACE_FUNCTION gives a scope: "function (file:line)",
// made at compile time into an array with static storage duration, so that
// the scope costs what one with a string literal costs (the name is one
// address into read-only data, sent once like any other).
//
// __func__ is an array, not a literal, so it cannot be pasted to __FILE__;
// but its characters may be read in a constant expression, and a constexpr
// function copies them, the file and the line's digits into one array.
#ifndef QUINDRAL_FUNCTIONSCOPENAME_H
#define QUINDRAL_FUNCTIONSCOPENAME_H

// <stddef.h>, not <cstddef>: like the C interface it needs no C++ library
// headers, so CTraceScope.h serves compilers that bring none of their own.
#include <stddef.h>

namespace Quindral {
namespace detail {

/// A scope name of `Size` characters, the terminating zero included.
template <size_t Size>
struct FunctionScopeName {
    char text[Size];
};

/// The number of decimal digits of `value`.
constexpr size_t decimalDigits(unsigned long value) {
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

/// The size a name of the function and file with the line takes: both
/// texts, the digits, " (", ':', ')' and the zero.
constexpr size_t functionScopeNameSize(size_t functionSize, size_t fileSize, unsigned long line) {
    return (functionSize - 1) + (fileSize - 1) + decimalDigits(line) + 4 + 1;
}

/// "function (file:line)"; `Size` is functionScopeNameSize() of the three.
template <size_t Size, size_t FunctionSize, size_t FileSize>
constexpr FunctionScopeName<Size> makeFunctionScopeName(const char (&function)[FunctionSize],
                                                        const char (&file)[FileSize], unsigned long line) {
    FunctionScopeName<Size> name{};
    size_t at = 0;
    for (size_t i = 0; i + 1 < FunctionSize; ++i) name.text[at++] = function[i];
    name.text[at++] = ' ';
    name.text[at++] = '(';
    for (size_t i = 0; i + 1 < FileSize; ++i) name.text[at++] = file[i];
    name.text[at++] = ':';
    const size_t digits = decimalDigits(line);
    for (size_t i = digits; i > 0; --i) {
        name.text[at + i - 1] = static_cast<char>('0' + line % 10);
        line /= 10;
    }
    at += digits;
    name.text[at++] = ')';
    name.text[at] = '\0';
    return name;
}

}  // namespace detail
}  // namespace Quindral

/// Declares `variable`, a block-scope constant holding this function's
/// scope name (QUINDRAL_TRACE_FUNCTION's part that both scope headers share).
#define QUINDRAL_DETAIL_FUNCTION_SCOPE_NAME(variable)                                                   \
    static constexpr auto variable = ::Quindral::detail::makeFunctionScopeName<                         \
        ::Quindral::detail::functionScopeNameSize(sizeof(__func__), sizeof(__FILE__), __LINE__)>(      \
        __func__, __FILE__, __LINE__)

#endif
