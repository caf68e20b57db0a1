/*
 * Shared helpers of the subcommands: messages on stderr, the check of an input trace before work
 * starts, the final flush of stdout, the width for tables, and the option validators and name
 * filter used while parsing. The checks return an empty string to mean success and a message
 * otherwise, which the caller reports.
 */
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/OutputFiles.h"
#include "cli/Platform.h"
#include "reader/Analysis.h"
#include "reader/TextEscape.h"

void report_error(const std::string& message) {
    std::fprintf(stderr, "quindral: %s\n", quindral::reader::escapeMessage(message).c_str());
}

void report_note(const std::string& message) { report_error(message); }

std::string check_input(const std::string& input, const std::string& output) {
    const PathKind kind = pathKind(input);
    if (kind == PathKind::directory) return fmt::format("cannot read {}: {}", input, errorText(EISDIR));
    std::FILE* probe = std::fopen(input.c_str(), "rb");
    if (probe == nullptr) return fmt::format("cannot open {}: {}", input, errorText(errno));
    // Only a regular file is looked into: from a pipe the bytes read here
    // would be lost to the command.
    char head[quindral::reader::kTraceHeadBytes];
    const bool regular = resolveOutput(input).kind == OutputTarget::Kind::regular;
    // With n = 0 the check at the end gets an empty head, so `head` is not read uninitialised.
    const std::size_t n = regular ? std::fread(head, 1, sizeof head, probe) : 0;
    std::fclose(probe);
    const std::string refused = outputIsInput(input, output);
    if (!refused.empty()) return refused;
    return quindral::reader::notATrace(std::string_view(head, n), input);
}

bool finish_stdout(int knownError) {
    static bool reported = false;
    // Cleared so that an old errno is not blamed. If the flush succeeds but the stream's error
    // flag is still set from an earlier write, errno stays 0 and EIO is reported instead.
    errno = 0;
    if (knownError == 0 && std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    const int error = knownError != 0 ? knownError : errno != 0 ? errno : EIO;
    if (!reported) report_error("error writing standard output: " + errorText(error));
    reported = true;
    return false;
}

bool ScopeFilter::matches(const std::string& name) const {
    return !regex_ || std::regex_search(name, *regex_);
}

bool ScopeFilter::set(const std::string& pattern, std::string& error) {
    try {
        // An invalid pattern throws before the assignment, so the previous filter stays in force.
        regex_ = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
        return true;
    } catch (const std::regex_error& e) {
        error = fmt::format("'{}' is not a regular expression: {}", pattern, e.what());
        return false;
    }
}

// The option keeps a reference to `filter`, which must therefore live until parsing is over.
void addScopeFilterOption(CLI::App& cmd, ScopeFilter& filter) {
    cmd.add_option_function<std::string>(
           "--only",
           [&filter](const std::string& value) {
               std::string error;
               if (!filter.set(value, error)) throw CLI::ValidationError("--only", error);
           },
           "Only scopes whose name contains a match of this regular expression (ECMAScript syntax)")
        ->type_name("REGEX");
}

std::size_t outputWidth() {
    constexpr std::size_t kLeast = 80;
    std::size_t columns = stdoutIsTerminal() ? terminalColumns() : 0;
    if (columns == 0) {
        const char* env = std::getenv("COLUMNS");
        char* end = nullptr;
        const unsigned long n = env ? std::strtoul(env, &end, 10) : 0;
        // The whole value must be a number: "120" gives 120, while "120x" and an empty value leave
        // 0 and end up as 80. "-5" wraps to a huge unsigned value and fails the upper limit.
        if (env && end != env && *end == '\0' && n <= 100000) columns = std::size_t(n);
    }
    return std::max(columns, kLeast);
}

CLI::Validator oneOf(const std::vector<std::string>& choices) {
    return CLI::Validator(
        [choices](std::string& value) -> std::string {
            // Only the typed value is lowered, so `choices` must be lower case. The value itself
            // is left as typed, and callers lower it again before comparing.
            const std::string lower = CLI::detail::to_lower(value);
            for (const std::string& c : choices)
                if (c == lower) return {};
            std::string list;
            for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
            return fmt::format("'{}' is not one of {}", value, list);
        },
        "", "choice");
}

CLI::Validator nonNegativeNumber(const std::string& what) {
    return CLI::Validator(
        [what](std::string& value) -> std::string {
            double number = -1;
            // Written as a negated comparison because NaN compares false with everything; `number
            // < 0` would let it through.
            if (!CLI::detail::lexical_cast(value, number) || !(number >= 0))
                return fmt::format("'{}' is not a {} (0 or more)", value, what);
            return {};
        },
        "", "number");
}
