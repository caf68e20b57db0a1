#pragma once

#include <memory>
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

// One line to stderr, prefixed with the program name.
void report_error(const std::string& message);

// The trace's side file (`FILE.info.json`) when there is one; a side file
// that cannot be read is reported as a note and treated as absent.
std::unique_ptr<quindral::reader::TraceInfo> loadSideFile(const std::string& tracePath);

// --format table|csv|json, as stats and diff take it.
void addTableFormatOption(CLI::App& cmd, quindral::reader::StatsFormat& format);
