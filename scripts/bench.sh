#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs them: first the
# default build, whose CPU times are read for every event, then the same
# benchmarks in the CPU-times fast mode. Each binary ends with a summary of
# ratios against baselines measured in the same run, from the medians of three
# repetitions. Trace files go to the system's temporary folder (TMPDIR).
#   scripts/bench.sh                      everything
#   scripts/bench.sh --benchmark_filter=BM_Scope   extra arguments go to both binaries
# BUILD_DIR overrides the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${BUILD_DIR:-build-bench}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUINDRAL_BUILD_BENCHMARKS=ON \
  -DQUINDRAL_BUILD_TESTS=OFF -DQUINDRAL_BUILD_EXAMPLES=OFF -DQUINDRAL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j 4 --target quindral_bench quindral_bench_fast

repeat=(--benchmark_repetitions=3)
echo "### CPU times read for every event"
"$dir/bench/quindral_bench" "${repeat[@]}" "$@"
echo
echo "### CPU-times fast mode"
"$dir/bench/quindral_bench_fast" --benchmark_filter='BM_Floor|BM_Scope|BM_ReadLibrary' "${repeat[@]}" "$@"
