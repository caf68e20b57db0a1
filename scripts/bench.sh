#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs them on the library
# as shipped: first the default build (QUINDRAL_CPU_TIMES=exact), then the
# library's own share with the platform reads stubbed (a build with the test
# seams), then the recording benchmarks of the build whose default is every:100
# (QUINDRAL_CPU_TIMES_REFRESH_US=100), then those of the default build with
# QUINDRAL_CPU_TIMES=off. Each binary ends with a summary of ratios against
# baselines measured in the same run, from the medians of three repetitions.
# Trace files go to the system's temporary folder (TMPDIR).
#   scripts/bench.sh                      everything
#   scripts/bench.sh --benchmark_filter=BM_Scope   extra arguments go to every binary
# BUILD_DIR overrides the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${BUILD_DIR:-build-bench}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUINDRAL_BUILD_BENCHMARKS=ON \
  -DQUINDRAL_BUILD_TESTS=OFF -DQUINDRAL_BUILD_EXAMPLES=OFF -DQUINDRAL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j 4 --target quindral_bench quindral_bench_fast quindral_bench_stubbed quindral_clock_drift

repeat=(--benchmark_repetitions=3)
recording='BM_Floor|BM_Scope|BM_ReadLibrary'
echo "### CPU times exact (the default)"
env -u QUINDRAL_CPU_TIMES "$dir/bench/quindral_bench" "${repeat[@]}" "$@"
echo
echo "### The library's own share: CPU times exact, the platform reads stubbed (a build with the test seams)"
env -u QUINDRAL_CPU_TIMES "$dir/bench/quindral_bench_stubbed" "${repeat[@]}" "$@"
echo
echo "### CPU times every:100 (a build with QUINDRAL_CPU_TIMES_REFRESH_US=100)"
env -u QUINDRAL_CPU_TIMES "$dir/bench/quindral_bench_fast" --benchmark_filter="$recording" "${repeat[@]}" "$@"
echo
echo "### CPU times off"
QUINDRAL_CPU_TIMES=off "$dir/bench/quindral_bench" --benchmark_filter="$recording" "${repeat[@]}" "$@"
