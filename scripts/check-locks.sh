#!/usr/bin/env bash
# Builds the library alone with clang and its lock analysis as errors: every
# access to guarded data holds its lock, locks nest in the order written
# beside them, and functions are called with the locks they require
# (-Wthread-safety, -Wthread-safety-beta for the order). Into build-locks/.
# Environment: QUINDRAL_JOBS sets the number of build jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs="${QUINDRAL_JOBS:-$(nproc)}"
cmake -S . -B build-locks -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUINDRAL_BUILD_TESTS=OFF -DQUINDRAL_BUILD_EXAMPLES=OFF -DQUINDRAL_BUILD_BENCHMARKS=OFF \
  -DQUINDRAL_BUILD_TOOLS=OFF "-DCMAKE_CXX_FLAGS=-Wthread-safety -Wthread-safety-beta -Werror" >/dev/null
cmake --build build-locks -j "$jobs"
