#include <cstdio>

#include "cli/Commands.h"

void report_error(const std::string& message) { std::fprintf(stderr, "quindral: %s\n", message.c_str()); }

int main(int argc, char** argv) {
    CLI::App app{"Record, inspect, summarise and export scope traces."};
    app.require_subcommand(1);
    int status = 0;
    setup_record(app, status);
    setup_dump(app, status);
    setup_stats(app, status);
    setup_export(app, status);
    setup_diff(app, status);
    CLI11_PARSE(app, argc, argv);
    return status;
}
