/*
 * Parses the two settings from plain strings, apart from the environment, and keeps one
 * process-wide result.
 */
#include "BufferLimits.h"

#include <cstdio>
#include <cstring>

#include "Environment.h"

namespace Quindral {

BufferLimits parseBufferLimits(const char* bufferMegabytes, const char* whenFull, std::string& complaints) {
    BufferLimits limits;
    if (bufferMegabytes != nullptr) {
        std::uint64_t megabytes = 0;
        bool valid = *bufferMegabytes != '\0';
        for (const char* c = bufferMegabytes; valid && *c != '\0'; ++c) {
            valid = *c >= '0' && *c <= '9';
            if (valid) megabytes = megabytes * 10 + static_cast<std::uint64_t>(*c - '0');
            // Checked after each digit, so at most 256 is ever multiplied by ten and a long digit
            // string cannot overflow: "300" stops at its third digit.
            valid = valid && megabytes <= BufferLimits::kMaxMegabytes;
        }
        // "0" passes the digit loop and is turned away here, while "064" gives 64.
        if (valid && megabytes >= 1) {
            limits.capBytes = megabytes << 20;
        } else {
            complaints += "quindral: QUINDRAL_BUFFER_MB must be a whole number from 1 to 256; using 64\n";
        }
    }
    if (whenFull != nullptr) {
        // The match is exact: "Wait" or an empty value draws the complaint and leaves Drop.
        if (std::strcmp(whenFull, "wait") == 0) {
            limits.whenFull = WhenFull::Wait;
        } else if (std::strcmp(whenFull, "drop") != 0) {
            complaints += "quindral: QUINDRAL_WHEN_FULL must be drop or wait; using drop\n";
        }
    }
    return limits;
}

const BufferLimits& processBufferLimits() {
    // Initialised once even with concurrent first callers, so a complaint is printed once.
    static const BufferLimits limits = [] {
        std::string complaints;
        const BufferLimits parsed = parseBufferLimits(platform::secureEnvironment("QUINDRAL_BUFFER_MB"),
                                                      platform::secureEnvironment("QUINDRAL_WHEN_FULL"), complaints);
        if (!complaints.empty()) std::fputs(complaints.c_str(), stderr);
        return parsed;
    }();
    return limits;
}

}  // namespace Quindral
