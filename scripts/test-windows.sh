#!/usr/bin/env bash
# Builds quindral.dll and its tests for 32- and 64-bit Windows with Debian's
# mingw-w64 cross compilers and runs them under Wine: the portable unit tests,
# the Windows backend's tests, and an end-to-end run in which a traced 32-bit
# program streams over the named pipe to a recorder and the saved trace is
# checked on the Linux side.
#
#   scripts/test-windows.sh            installs what is missing (needs root), then all of it
#
# Environment: QUINDRAL_WINDOWS_BUILD_DIR keeps the builds in that folder
# (default: a temporary folder, removed at the end). The Wine prefix is always
# a fresh temporary one.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

packages=(cmake ninja-build g++ googletest g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  dpkg --add-architecture i386
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quindral-windows.XXXXXX")
BUILD=${QUINDRAL_WINDOWS_BUILD_DIR:-$WORK}
export WINEPREFIX=$WORK/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true  # this prefix's server only
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== Wine prefix in $WINEPREFIX"
wine wineboot --init >/dev/null 2>&1
wineserver -w

for arch in i686 x86_64; do
  echo "== building for $arch"
  cmake -S "$ROOT" -B "$BUILD/build-$arch" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/mingw-$arch.cmake" \
    -DQUINDRAL_BUILD_TOOLS=OFF -DQUINDRAL_BUILD_EXAMPLES=OFF -DQUINDRAL_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$BUILD/build-$arch"
done

for arch in i686 x86_64; do
  echo "== tests on $arch under Wine"
  (cd "$BUILD/build-$arch" && ctest --output-on-failure)
done

echo "== end to end: a traced 32-bit program streams over the named pipe"
g++ -std=c++17 -O1 -I "$ROOT/tests/support" "$ROOT/tests/windows/check_trace.cpp" -o "$WORK/check_trace"
bin=$BUILD/build-i686/bin
mkdir -p "$WORK/e2e"
cd "$WORK/e2e"
timeout 120 wine "$bin/win_pipe_recorder.exe" trace.bin 60 &
recorder=$!
timeout 120 wine "$bin/win_traced_program_pipe.exe" threads 4 2000
wait "$recorder"
if "$WORK/check_trace" trace.bin 48000 outer middle inner; then
  echo "windows end to end: 1 passed, 0 failed"
else
  echo "windows end to end: 0 passed, 1 failed"
  exit 1
fi
