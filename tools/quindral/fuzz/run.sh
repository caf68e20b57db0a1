#!/usr/bin/env bash
# Builds the decoder's fuzz target with clang (libFuzzer + AddressSanitizer)
# and runs it for a bounded time.
#
#   tools/quindral/fuzz/run.sh [SECONDS] [BUILD_DIR]
#
# SECONDS defaults to 60; BUILD_DIR to $QUINDRAL_FUZZ_BUILD or
# /tmp/quindral-reader-fuzz. The corpus grows in BUILD_DIR/corpus across
# runs; crashes are written to BUILD_DIR/artifacts and fail the script.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
build=${2:-${QUINDRAL_FUZZ_BUILD:-/tmp/quindral-reader-fuzz}}

cmake -S "$here/.." -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUINDRAL_READER_FUZZ=ON -DQUINDRAL_READER_TESTS=OFF -DQUINDRAL_READER_BENCH=OFF > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target quindral_reader_fuzz quindral_fuzz_seeds -j "$(nproc)" > "$build.build.log" 2>&1 \
  || { cat "$build.build.log"; exit 1; }

mkdir -p "$build/corpus" "$build/artifacts"
"$build/fuzz/quindral_fuzz_seeds" "$build/corpus"
# Real traces written by the library, beside the generated seeds.
cp "$here"/seeds/*.trace "$build/corpus/"
exec "$build/fuzz/quindral_reader_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$build/corpus"
