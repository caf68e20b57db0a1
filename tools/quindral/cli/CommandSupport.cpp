#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/OutputFiles.h"
#include "cli/Platform.h"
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
    std::fclose(probe);
    return outputIsInput(input, output);
}

bool finish_stdout(int knownError) {
    static bool reported = false;
    errno = 0;
    if (knownError == 0 && std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    const int error = knownError != 0 ? knownError : errno != 0 ? errno : EIO;
    if (!reported) report_error("error writing standard output: " + errorText(error));
    reported = true;
    return false;
}

CLI::Validator oneOf(const std::vector<std::string>& choices) {
    return CLI::Validator(
        [choices](std::string& value) -> std::string {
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
            if (!CLI::detail::lexical_cast(value, number) || !(number >= 0))
                return fmt::format("'{}' is not a {} (0 or more)", value, what);
            return {};
        },
        "", "number");
}
