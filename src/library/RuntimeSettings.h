// The library's run-time settings: environment variables read once, when
// tracing opens on the process-wide output, and the one-line messages the
// library gives its user on standard error.
//
//   QUINDRAL_OUTPUT         live | file | off: overrides the built-in output
//   QUINDRAL_FILE           the trace file's path or folder (%p pid, %t start time)
//   QUINDRAL_WAIT           seconds to wait for a viewer; 0: serve one on demand
//   QUINDRAL_QUIET          1: no messages on standard error
//   QUINDRAL_CRASH_HANDLER  0: install no handler for fatal signals
//
// A bad value gives one line on standard error and the default. The parse
// functions are pure, for the tests; readRuntimeSettings does the one read.
#ifndef QUINDRAL_LIBRARY_RUNTIMESETTINGS_H
#define QUINDRAL_LIBRARY_RUNTIMESETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

namespace Quindral {

enum class OutputChoice { builtIn, live, file, off };

// Waits for a viewer without end (the built-in behaviour).
constexpr int kWaitForever = -1;

struct RuntimeSettings {
    OutputChoice output = OutputChoice::builtIn;
    // QUINDRAL_FILE as given; empty: the built-in name in the working directory.
    std::string file;
    // Seconds the live output waits at its start for a viewer: kWaitForever,
    // 0 (no wait: a viewer may connect later), or a bound.
    int waitSeconds = kWaitForever;
    bool quiet = false;
    bool crashHandler = true;
};

// Each returns false, leaving `out` alone, when `text` is not a valid value.
bool parseOutputChoice(const char* text, OutputChoice& out);
// Whole seconds, 0 to 86400 (a day).
bool parseWaitSeconds(const char* text, int& out);
// "0" or "1".
bool parseSwitch(const char* text, bool& out);

// `pattern` with %p replaced by `pid`, %t by `startTime` and %% by %; any
// other % sequence is kept as it is.
std::string expandFilePattern(const std::string& pattern, std::uint32_t pid, const std::string& startTime);

// Reads every variable through `read` (null: unset); each bad value adds one
// line for the user to `complaints`.
using EnvironmentRead = const char* (*)(const char* name);
RuntimeSettings readRuntimeSettings(EnvironmentRead read, std::vector<std::string>& complaints);

// The process's settings, read from its environment on the first call (under
// the caller's serialisation: the open mutex) and kept; bad values are
// reported then.
const RuntimeSettings& processRuntimeSettings();

// Plain decimal digits (written by hand: the standard conversions would pin
// the library in memory after dlclose).
std::string decimalText(std::uint32_t value);

// One line to standard error, "quindral: " and `message`, unless quiet was
// asked for. Any thread.
void tellUser(const std::string& message);
// The same from a signal handler: `message` is written as it is (it should end
// with a newline), allocating nothing.
void tellUserFromSignalHandler(const char* message);

}  // namespace Quindral

#endif
