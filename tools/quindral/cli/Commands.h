#pragma once

#include <CLI/CLI.hpp>

// Each subcommand binds its options to its own struct in setup_<name>, which
// makes `status` receive the exit status of run_<name> when it runs.
void setup_record(CLI::App& app, int& status);
void setup_dump(CLI::App& app, int& status);
void setup_stats(CLI::App& app, int& status);
void setup_export(CLI::App& app, int& status);

// One line to stderr, prefixed with the program name.
void report_error(const std::string& message);
