#!/usr/bin/env bash
# Builds the project and runs the test suite, all but the long load tests (`stress`).
#   scripts/test.sh            the normal build (build/)
#   scripts/test.sh tsan       under ThreadSanitizer (build-tsan/)
#   scripts/test.sh asan       under AddressSanitizer and UBSan (build-asan/)
#   scripts/test.sh stress     the full load tests of the normal build (build/)
# Environment: QUINDRAL_JOBS sets the number of build and test jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

variant="${1:-default}"
scripts/install-deps.sh

jobs="${QUINDRAL_JOBS:-$(nproc)}"  # QUINDRAL_JOBS: fewer jobs on a shared machine
case "$variant" in
  default|stress) dir=build; flags=() ;;
  tsan)    dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
             "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer") ;;
  asan)    dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
             "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer") ;;
  *) echo "unknown variant: $variant (default, tsan or asan)" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
cd "$dir"
if [ "$variant" = stress ]; then
  ctest --output-on-failure -L stress --timeout 1200
else
  ctest --output-on-failure -j "$jobs" --timeout 600 -LE stress
fi
