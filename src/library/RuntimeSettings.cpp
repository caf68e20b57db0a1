/*
 * Turns the text of environment variables into a settings struct and writes the library's
 * messages. The parsers change their output only on success, so readRuntimeSettings can pass them
 * fields that already hold the defaults and just collect a complaint when one refuses.
 * processRuntimeSettings does this once and stores the quiet flag before it reports the
 * complaints, so a run that asked for quiet sees none of them. Both message functions look at that
 * atomic flag instead of the settings object, so they also work before the settings are read.
 */
#include "RuntimeSettings.h"

#include <atomic>
#include <cstring>

#include "Environment.h"

namespace Quindral {
namespace {

// Set once the settings are read; until then messages are given.
std::atomic<bool> quietAsked{false};

bool textIs(const char* text, const char* expected) { return std::strcmp(text, expected) == 0; }

}  // namespace

std::string decimalText(std::uint32_t value) {
    char digits[10];
    int count = 0;
    // Runs at least once, so 0 gives "0". Digits arrive lowest first (407 as 7, 0, 4) and are
    // reversed below; ten places hold 4294967295.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::string text;
    while (count > 0) text.push_back(digits[--count]);
    return text;
}

bool parseOutputChoice(const char* text, OutputChoice& out) {
    if (text == nullptr) return false;
    if (textIs(text, "live")) {
        out = OutputChoice::live;
    } else if (textIs(text, "file")) {
        out = OutputChoice::file;
    } else if (textIs(text, "off")) {
        out = OutputChoice::off;
    } else {
        return false;
    }
    return true;
}

bool parseWaitSeconds(const char* text, int& out) {
    constexpr int kMostSeconds = 86400;
    // Without the test for empty text the loop would not run and "" would pass as 0, meaning no
    // wait.
    if (text == nullptr || text[0] == '\0') return false;
    int value = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') return false;
        value = value * 10 + (*digit - '0');
        // Tested after each digit: value is at most 86400 before the next step and 864009 after
        // it, so no input, however long, overflows.
        if (value > kMostSeconds) return false;
    }
    out = value;
    return true;
}

bool parseSwitch(const char* text, bool& out) {
    if (text == nullptr) return false;
    if (textIs(text, "0")) {
        out = false;
    } else if (textIs(text, "1")) {
        out = true;
    } else {
        return false;
    }
    return true;
}

std::string expandFilePattern(const std::string& pattern, std::uint32_t pid, const std::string& startTime) {
    std::string expanded;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A % at the very end has no code after it and is kept. With pid 42, "a%p%x%" becomes
        // "a42%x%".
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            expanded.push_back(pattern[i]);
            continue;
        }
        const char code = pattern[i + 1];
        if (code == 'p') {
            expanded += decimalText(pid);
        } else if (code == 't') {
            expanded += startTime;
        } else if (code == '%') {
            expanded.push_back('%');
        } else {
            expanded.push_back('%');
            continue;  // the next character is taken as it is
        }
        // Steps over the code character, so "%%p" gives "%p" and not a percent sign followed by
        // the pid.
        ++i;
    }
    return expanded;
}

RuntimeSettings readRuntimeSettings(EnvironmentRead read, std::vector<std::string>& complaints) {
    RuntimeSettings settings;
    // The fallback is only wording: it must be kept in step with the defaults in RuntimeSettings.
    const auto complain = [&](const char* name, const char* value, const char* expected, const char* fallback) {
        complaints.push_back(std::string("ignoring ") + name + "='" + value + "' (expected " + expected +
                             "); using " + fallback);
    };
    if (const char* value = read("QUINDRAL_QUIET")) {
        if (!parseSwitch(value, settings.quiet)) complain("QUINDRAL_QUIET", value, "0 or 1", "0");
    }
    if (const char* value = read("QUINDRAL_OUTPUT")) {
        if (!parseOutputChoice(value, settings.output)) {
            complain("QUINDRAL_OUTPUT", value, "live, file or off", "the library's built-in output");
        }
    }
    if (const char* value = read("QUINDRAL_FILE")) {
        if (value[0] == '\0') {
            complain("QUINDRAL_FILE", value, "a path or a folder", "the built-in name");
        } else {
            settings.file = value;
        }
    }
    if (const char* value = read("QUINDRAL_WAIT")) {
        if (!parseWaitSeconds(value, settings.waitSeconds)) {
            complain("QUINDRAL_WAIT", value, "whole seconds from 0 to 86400", "waiting for a viewer without end");
        }
    }
    if (const char* value = read("QUINDRAL_CRASH_HANDLER")) {
        if (!parseSwitch(value, settings.crashHandler)) complain("QUINDRAL_CRASH_HANDLER", value, "0 or 1", "1");
    }
    return settings;
}

const RuntimeSettings& processRuntimeSettings() {
    // The initialiser calls tellUser, which therefore must not call this function: re-entering a
    // static's initialisation on the same thread is undefined.
    static const RuntimeSettings settings = [] {
        std::vector<std::string> complaints;
        RuntimeSettings read = readRuntimeSettings(&platform::secureEnvironment, complaints);
        quietAsked.store(read.quiet);
        for (const std::string& complaint : complaints) tellUser(complaint);
        return read;
    }();
    return settings;
}

void tellUser(const std::string& message) {
    if (quietAsked.load()) return;
    const std::string line = "quindral: " + message + "\n";
    platform::writeToStandardError(line.data(), line.size());
}

void tellUserFromSignalHandler(const char* message) {
    if (quietAsked.load()) return;
    platform::writeToStandardError(message, std::strlen(message));
}

}  // namespace Quindral
