// Writes a synthetic trace file, for measuring the quindral program itself:
//   quindral_gen big.bin --mb 1024 && /usr/bin/time -v quindral stats big.bin
#include <cstdio>

#include <CLI/CLI.hpp>

#include "SyntheticTrace.h"

int main(int argc, char** argv) {
    CLI::App app{"Write a synthetic trace of roughly the given size."};
    std::string path;
    uint64_t mb = 64;
    quindral::reader::bench::SyntheticOptions o;
    app.add_option("FILE", path, "Trace file to write")->required();
    app.add_option("--mb", mb, "Size in MiB")->default_val(64);
    app.add_option("--threads", o.threads, "Threads")->default_val(8);
    app.add_option("--seed", o.seed, "Random seed")->default_val(1);
    CLI11_PARSE(app, argc, argv);
    o.targetBytes = mb << 20;
    std::remove(path.c_str());
    const uint64_t size = quindral::reader::bench::ensureSyntheticTraceFile(path, o);
    std::printf("%s: %llu bytes\n", path.c_str(), static_cast<unsigned long long>(size));
    return 0;
}
