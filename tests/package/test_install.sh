#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds a separate project against it
# once with find_package and once with pkg-config, runs each while the
# installed reader records it, and checks that each trace decodes.
#   test_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
# The traced programs and the reader meet in a runtime folder of this run's own.
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"

cmake --install "$build" --prefix "$prefix" >/dev/null
reader="$prefix/bin/quindral"

# Runs a traced program while the installed reader records it; checks the trace.
record_and_check() {
  local program="$1" trace="$2"
  "$reader" record -o "$trace" --wait-timeout 30 --quiet &
  local recorder=$!
  timeout 60 "$program"
  wait "$recorder"
  "$reader" stats "$trace" --format csv > "$trace.csv"
  grep -q '"consumer loop"\|consumer loop' "$trace.csv"
  grep -q 'consumer main' "$trace.csv"
  echo "decoded $trace"
}

echo "-- find_package"
cmake -S "$source/tests/package/consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
record_and_check "$work/cmake-build/consumer" "$work/cmake.trace"

echo "-- pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++17 "$source/tests/package/consumer/main.cpp" -o "$work/pkg-consumer" \
  $(pkg-config --cflags --libs quindral) -Wl,-rpath,"$prefix/lib"
record_and_check "$work/pkg-consumer" "$work/pkg.trace"
