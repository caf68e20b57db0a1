#!/usr/bin/env bash
# Builds quindral.dll, the quindral reader tool and their tests for 32- and
# 64-bit Windows with Debian's mingw-w64 cross compilers and runs them under
# Wine: the portable unit tests, the Windows backend's tests, the reader's
# tests, and an end-to-end run in which a traced 32-bit program streams over
# the named pipe to `quindral record` and the saved trace is checked on the
# Linux side, and one in which a DLL's static finalizer closes tracing at the
# end of the process.
#
#   scripts/test-windows.sh            installs what is missing (needs root), then all of it
#
# Environment: QUINDRAL_JOBS sets the number of build jobs (default: ninja's).
# Environment: QUINDRAL_WINDOWS_BUILD_DIR keeps the builds in that folder
# (default: a temporary folder, removed at the end). The Wine prefix is always
# a fresh temporary one.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

packages=(cmake ninja-build g++ googletest libfmt-dev libcli11-dev nlohmann-json3-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386
  llvm lld clang)  # llvm-dlltool makes quindral.lib; clang and lld-link test it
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
    -DQUINDRAL_BUILD_TOOLS=ON -DQUINDRAL_BUILD_EXAMPLES=OFF -DQUINDRAL_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$BUILD/build-$arch" ${QUINDRAL_JOBS:+-j "$QUINDRAL_JOBS"}
done

for arch in i686 x86_64; do
  echo "== tests on $arch under Wine"
  # Under Wine the Windows suite has hung now and then on a loaded machine
  # (about one run in three, in a test not yet pinned down); a time limit
  # with a second and third try keeps such a hang from stalling the run.
  (cd "$BUILD/build-$arch" && ctest --output-on-failure -j2 --timeout 300 --repeat until-pass:3)
done

echo "== the C interface and the installed tree under Wine"
mkdir -p "$WORK/checkers"
for checker in windows/check_trace c/check_c_trace; do
  g++ -std=c++17 -O1 -I "$ROOT/tests/support" "$ROOT/tests/$checker.cpp" -o "$WORK/checkers/${checker#*/}"
done
for arch in i686 x86_64; do
  "$ROOT/tests/c/run_c_program.sh" "$BUILD/build-$arch/bin/c_traced_program.exe" "$WORK/checkers/check_c_trace" wine
  "$ROOT/tests/package/test_windows_install.sh" "$BUILD/build-$arch" "$arch" "$WORK/installed" "$WORK/checkers"
done

echo "== end to end: a traced 32-bit program streams over the named pipe to quindral record"
g++ -std=c++17 -O1 -I "$ROOT/tests/support" "$ROOT/tests/windows/check_trace.cpp" -o "$WORK/check_trace"
bin=$BUILD/build-i686/bin
mkdir -p "$WORK/e2e"
cd "$WORK/e2e"
passed=0 failed=0
check() {  # check NAME TRACE: the saved trace holds every event of the run
  if "$WORK/check_trace" "$2" 48000 outer middle inner; then
    passed=$((passed + 1))
  else
    echo "FAILED: $1"
    failed=$((failed + 1))
  fi
}
# The reader waits for the program ...
timeout 120 wine "$bin/quindral.exe" record -o reader-first.trace --wait-timeout 60 &
recorder=$!
timeout 120 wine "$bin/win_traced_program_pipe.exe" threads 4 2000
wait "$recorder" || true
check "reader started first" reader-first.trace
# ... and the program for the reader.
timeout 120 wine "$bin/win_traced_program_pipe.exe" threads 4 2000 &
program=$!
sleep 0.5
timeout 120 wine "$bin/quindral.exe" record -o program-first.trace --wait-timeout 60 || true
wait "$program" || true
check "program started first" program-first.trace
# Ctrl-C while the program streams (Wine turns SIGINT into the console's
# control event): the reader stops and keeps what it has received.
timeout 120 wine "$bin/win_traced_program_pipe.exe" threads 4 200000 &
program=$!
timeout 60 wine "$bin/quindral.exe" record -o interrupted.trace --wait-timeout 60 2>interrupted.log &
recorder=$!
for _ in $(seq 100); do
  [[ -s interrupted.trace ]] && break
  sleep 0.1
done
kill -INT "$recorder"
status=0
wait "$recorder" || status=$?
kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
if [[ $status == 0 && -s interrupted.trace ]] && grep -q "stopped" interrupted.log; then
  passed=$((passed + 1))
else
  echo "FAILED: interrupted, status $status: $(cat interrupted.log)"
  failed=$((failed + 1))
fi
# record -- PROGRAM starts the program itself, records it to its end and
# passes its exit status on.
status=0
timeout 120 wine "$bin/quindral.exe" record -o launched.trace --quiet -- \
  "$(winepath -w "$bin/win_traced_program_pipe.exe")" threads 4 2000 || status=$?
if [[ $status == 0 ]]; then
  check "launched by record" launched.trace
else
  echo "FAILED: launched by record, status $status"
  failed=$((failed + 1))
fi
# A DLL with a static finalizer on the named pipe, left loaded when main
# returns: its LoadLibrary waits for the reader, and the finalizer's close at
# the end of the process, after ExitProcess has ended the flush thread, writes
# the tail of the trace itself.
timeout 120 wine "$bin/quindral.exe" record -o dll-finalizer.trace --wait-timeout 60 &
recorder=$!
status=0
timeout 120 wine "$bin/win_load_driver.exe" keep win_finalizer_plugin_pipe.dll 6000 0 >/dev/null || status=$?
wait "$recorder" || true
if [[ $status == 0 ]] && "$WORK/check_trace" dll-finalizer.trace 12002 "plugin load" "plugin scope"; then
  passed=$((passed + 1))
else
  echo "FAILED: a DLL's finalizer at the end of the process, status $status"
  failed=$((failed + 1))
fi
# Nobody serves the pipe: gives up in time, with no file.
status=0
timeout 60 wine "$bin/quindral.exe" record -o nobody.trace --wait-timeout 0.3 2>/dev/null || status=$?
if [[ $status == 1 && ! -e nobody.trace ]]; then
  passed=$((passed + 1))
else
  echo "FAILED: no program, status $status"
  failed=$((failed + 1))
fi
# A program that cannot start, its DLL missing beside it: reported by its
# status's name and hex code.
mkdir -p nodll
cp "$bin/win_traced_program_pipe.exe" nodll/
status=0
timeout 60 wine "$bin/quindral.exe" record -o nodll.trace --wait-timeout 30 -- \
  "$(winepath -w nodll/win_traced_program_pipe.exe)" threads 1 10 2>nodll.log || status=$?
if [[ $status != 0 ]] && grep -q "STATUS_DLL_NOT_FOUND, 0xC0000135" nodll.log && [[ ! -e nodll.trace ]]; then
  passed=$((passed + 1))
else
  echo "FAILED: a program that cannot start, status $status: $(cat nodll.log)"
  failed=$((failed + 1))
fi
echo "windows end to end: $passed passed, $failed failed"
((failed == 0))
