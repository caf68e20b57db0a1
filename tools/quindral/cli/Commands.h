#pragma once

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include <CLI/CLI.hpp>

#include "reader/Stats.h"
#include "reader/TraceInfo.h"

// Each subcommand binds its options to its own struct in setup_<name>, which
// makes `status` receive the exit status of run_<name> when it runs.
void setup_record(CLI::App& app, int& status);
void setup_dump(CLI::App& app, int& status);
void setup_stats(CLI::App& app, int& status);
void setup_export(CLI::App& app, int& status);
void setup_diff(CLI::App& app, int& status);
void setup_top(CLI::App& app, int& status);
void setup_view(CLI::App& app, int& status);

// One line to stderr, prefixed with the program name; control characters
// are escaped.
void report_error(const std::string& message);
// The same for a note that is not an error.
void report_note(const std::string& message);

// Prints the stats table of a trace file to stdout; the exit status.
int show_stats(const std::string& file);

// Reasons a command cannot read its input trace, checked before anything is
// written: missing, unreadable, a directory, or the file `output` names
// ("-": stdout). Empty if it can go ahead.
std::string check_input(const std::string& input, const std::string& output);

// Exports the trace `file` to `out` (JSON, or FXT); an empty string, or
// why the export is not whole.
std::string export_to(const std::string& file, std::FILE* out, bool fxt);

// Flushes stdout; false after reporting why it could not be written (once:
// later calls fail silently). `knownError`: an errno already met writing it.
bool finish_stdout(int knownError = 0);

// An option value: one of `choices`, in any case; the message names them.
CLI::Validator oneOf(const std::vector<std::string>& choices);
// A number, 0 or more; the message calls it `what` ("number of seconds").
CLI::Validator nonNegativeNumber(const std::string& what);

// The trace's side file (`FILE.info.json`) when there is one; a side file
// that cannot be read is reported as a note and treated as absent.
std::unique_ptr<quindral::reader::TraceInfo> loadSideFile(const std::string& tracePath);

// --only REGEX, as stats and diff take it: scopes whose name text contains a
// match (ECMAScript syntax, as the <regex> library reads it).
class ScopeFilter {
public:
    bool matches(const std::string& name) const;
    // Compiles `pattern`; false (and `error`) when it is not a valid one.
    bool set(const std::string& pattern, std::string& error);

private:
    std::shared_ptr<const std::regex> regex_;  // none: every name
};
void addScopeFilterOption(CLI::App& cmd, ScopeFilter& filter);

// The width tables fit: the terminal's on a terminal, else $COLUMNS, else 80;
// never fewer than 80.
std::size_t outputWidth();

// --format table|csv|json, as stats and diff take it.
void addTableFormatOption(CLI::App& cmd, quindral::reader::StatsFormat& format);
