/*
 * Builds the command line parser, finds the command word in argv by itself, and turns every
 * outcome into an exit code. The scan runs before the parser so that the help command and unknown
 * names are dealt with first, with a spelling suggestion where one is close. What is left goes to
 * app.parse, whose exceptions become help text, the version or a usage error. The status variable
 * is handed to each setup function and ends up as the process's result.
 */
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "reader/FittedTable.h"

#ifndef QUINDRAL_READER_VERSION
// Has to be a string literal, because main joins it to "quindral " by literal concatenation.
#define QUINDRAL_READER_VERSION "unknown"
#endif

namespace {

constexpr int kUsageError = 2;

// Levenshtein distance kept in a single row: after round i, row[j] is the cost of turning the
// first i characters of a into the first j of b. Swapped letters cost two edits, so "recrod" is 2
// away from "record".
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is overwritten, since the next column needs the previous round's
            // value as its diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<std::string> commandNames(const CLI::App& app) {
    std::vector<std::string> names;
    // The filter makes CLI11 list every registered subcommand; without one it returns only those
    // already parsed, which is none at this point.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(sub->get_name());
    names.push_back("help");
    return names;
}

// "unknown command 'recrod'; did you mean 'record'?"
std::string unknownCommand(const CLI::App& app, const std::string& name) {
    const std::vector<std::string> names = commandNames(app);
    std::string best;
    std::size_t bestDistance = 3;  // suggest only what is a typo away
    for (const std::string& n : names) {
        const std::size_t d = editDistance(name, n);
        // The strict comparison lets the earlier name win a tie.
        if (d < bestDistance) best = n, bestDistance = d;
    }
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    if (!best.empty()) return fmt::format("unknown command '{}'; did you mean '{}'?", name, best);
    return fmt::format("unknown command '{}'; the commands are {}", name, list);
}

int usageError(const std::string& message, const std::string& command) {
    report_error(fmt::format("{} (see 'quindral help{}')", message, command.empty() ? "" : " " + command));
    return kUsageError;
}

// Help wrapped to the output's width: a long description goes on under its
// own start, in the column after the option names.
std::string wrapHelp(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a final newline find returns npos, which the clamp turns into the end of the
        // text; at then passes the size and the loop stops.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) indent = 0;
        // The first run of two spaces after the indent separates option from description. In "  -o
        // FILE    Output file" the gap is at 9 and the description at 13, so at width 80 further
        // lines start in column 13.
        const std::size_t gap = line.find("  ", indent);
        if (gap != std::string::npos) {
            const std::size_t description = line.find_first_not_of(' ', gap);
            // A description starting in the right half would leave too narrow a column, so the
            // line's own indent is kept.
            if (description != std::string::npos && description < width / 2) indent = description;
        }
        out += line.empty() ? std::string("\n") : quindral::reader::wrapLines(line, width, indent);
    }
    return out;
}

int printHelp(const std::string& raw) {
    const std::string text = wrapHelp(raw, outputWidth());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return finish_stdout() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Record, inspect, summarise and export scope traces.", "quindral"};
    app.set_version_flag("-V,--version", "quindral " QUINDRAL_READER_VERSION);
    app.footer("Run 'quindral help COMMAND' for the options of one command.");
    int status = 0;
    setup_record(app, status);
    setup_top(app, status);
    setup_dump(app, status);
    setup_stats(app, status);
    setup_export(app, status);
    setup_view(app, status);
    setup_diff(app, status);

    // The first word that is not an option names the command.
    std::string command;
    int commandAt = 0;
    for (int i = 1; i < argc && command.empty(); ++i)
        if (argv[i][0] != '-') command = argv[i], commandAt = i;
    if (command == "help") {
        if (commandAt + 1 >= argc) return printHelp(app.help());
        const std::string topic = argv[commandAt + 1];
        const std::vector<std::string> names = commandNames(app);
        // get_subcommand throws for a name that is not registered, and "help" is in the list
        // without being registered, so neither may reach it.
        if (topic == "help" || std::find(names.begin(), names.end(), topic) == names.end())
            return usageError(unknownCommand(app, topic), "");
        return printHelp(app.get_subcommand(topic)->help("quindral"));
    }
    if (!command.empty()) {
        const std::vector<std::string> names = commandNames(app);
        // Past this check a non-empty command is a registered one, which the get_subcommand call
        // in the help handler relies on.
        if (std::find(names.begin(), names.end(), command) == names.end())
            return usageError(unknownCommand(app, command), "");
    }

    app.require_subcommand(1);
    try {
        // CLI11 signals help and version by exception too. Those types and RequiredError derive
        // from ParseError, so its handler must stay last.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        const CLI::App* sub = command.empty() ? nullptr : app.get_subcommand(command);
        return printHelp(sub != nullptr ? sub->help("quindral") : app.help());
    } catch (const CLI::CallForVersion&) {
        return printHelp(std::string("quindral " QUINDRAL_READER_VERSION) + "\n");
    } catch (const CLI::RequiredError& e) {
        if (command.empty()) return usageError("a command is required: record, top, dump, stats, export, view or diff", "");
        return usageError(std::string(command) + ": " + e.what(), command);
    } catch (const CLI::ParseError& e) {
        return usageError(command.empty() ? e.what() : command + ": " + e.what(), command);
    }
    // Failed output turns success into 1 but does not replace a command's own failure code.
    if (!finish_stdout() && status == 0) status = 1;
    return status;
}
