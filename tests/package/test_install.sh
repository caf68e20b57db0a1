#!/usr/bin/env bash
# What a newcomer does with the installed tree, each step checked: install
# the build into a fresh prefix; build a separate C++ and C project against it
# with find_package and with pkg-config; trace each program live through the
# installed reader and to a trace file by putting the file-output library on
# LD_LIBRARY_PATH; link the file-output target; build with tracing compiled
# out (no library needed, no symbol of it left); and trace from Python through
# ctypes.
#   test_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$(cd "$2" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
# The live endpoint's runtime folder: ours alone.
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

cmake --install "$build" --prefix "$prefix" >/dev/null
export PATH="$prefix/bin:$PATH"
file_library="$prefix/lib/quindral/file"

# Checks that a trace holds the consumer's scopes: "consumer main" once,
# "consumer loop" and the function's scope, named with the consumer's file
# and line, three times, every scope closed (a thread row ends with its stray,
# missing and open-at-end counts, then its name).
check_trace() {
  local trace="$1"
  quindral stats "$trace" --format csv > "$trace.csv"
  grep -q '^consumer main,0x[0-9a-f]*,1,' "$trace.csv" || { cat "$trace.csv"; return 1; }
  grep -q '^consumer loop,0x[0-9a-f]*,3,' "$trace.csv" || { cat "$trace.csv"; return 1; }
  grep -qE '^"?consumer_step \(.*/consumer/main\.(c|cpp):[0-9]+\)"?,0x[0-9a-f]*,3,' "$trace.csv" ||
    { cat "$trace.csv"; return 1; }
  grep -qE ',0,0,0,[^,]*$' "$trace.csv" || { cat "$trace.csv"; return 1; }
}

# Runs a traced program live: the installed reader starts it and records it.
record_live() {
  local trace="$1"; shift
  timeout 60 quindral record -o "$trace" --wait-timeout 30 --quiet -- "$@" >/dev/null
  check_trace "$trace"
  echo "live: $(basename "$1")"
}

# Runs a program in a fresh folder and checks the one trace file it leaves.
# Fails if the program waits for a reader (live output).
run_to_file() {
  local name="$1"; shift
  local folder="$work/files/$name"
  mkdir -p "$folder"
  (cd "$folder" && timeout 30 "$@" >/dev/null)
  local traces=("$folder"/Quindral.out.*.trace)
  [[ ${#traces[@]} == 1 && -f ${traces[0]} ]] || { echo "FAILED: $name left no single trace file"; return 1; }
  check_trace "${traces[0]}"
  echo "file: $name"
}

# A program built with tracing compiled out: runs, needs no library of ours
# and holds no symbol of it (but the C interface's inline no-ops, kept as
# local functions where the compiler did not inline them).
check_compiled_out() {
  local program="$1" folder="$work/files/$(basename "$1")"
  mkdir -p "$folder"
  (cd "$folder" && timeout 30 "$program" >/dev/null)
  [[ -z $(ls -A "$folder") ]] || { echo "FAILED: $program wrote a trace"; return 1; }
  if readelf -d "$program" | grep -q 'NEEDED.*quindral'; then
    echo "FAILED: $program needs the library"; return 1
  fi
  if nm -C "$program" | grep -vE ' [tT] quindral_[a-z_]+$' | grep -qiE 'quindral|TraceManager'; then
    echo "FAILED: $program holds tracing symbols:"; nm -C "$program" | grep -iE 'quindral|TraceManager'; return 1
  fi
  echo "compiled out: $(basename "$program")"
}

echo "-- find_package (C++ and C)"
cmake -S "$source/tests/package/consumer" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
cb="$work/cmake-build"
record_live "$work/cmake.trace" "$cb/consumer"
record_live "$work/cmake-c.trace" "$cb/c_consumer"
record_live "$work/cmake-c-layer.trace" "$cb/consumer_c_layer"
LD_LIBRARY_PATH="$file_library" run_to_file cmake-by-path "$cb/consumer"
LD_LIBRARY_PATH="$file_library" run_to_file cmake-c-by-path "$cb/c_consumer"
LD_LIBRARY_PATH="$file_library" run_to_file cmake-c-layer-by-path "$cb/consumer_c_layer"
run_to_file cmake-file-target "$cb/consumer_file"
check_compiled_out "$cb/consumer_disabled"
check_compiled_out "$cb/consumer_c_layer_disabled"
check_compiled_out "$cb/c_consumer_disabled"

echo "-- pkg-config (C++ and C)"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[[ $(pkg-config --variable=output quindral) == live && $(pkg-config --variable=output quindral-file) == file ]]
consumer="$source/tests/package/consumer"
# shellcheck disable=SC2046
c++ -std=c++17 "$consumer/main.cpp" -o "$work/pkg-consumer" \
  $(pkg-config --cflags --libs quindral) -Wl,-rpath,"$prefix/lib"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "$consumer/main.c" -o "$work/pkg-c-consumer" \
  $(pkg-config --cflags --libs quindral) -Wl,-rpath,"$prefix/lib"
# shellcheck disable=SC2046
c++ -std=c++17 "$consumer/main.cpp" -o "$work/pkg-consumer-file" \
  $(pkg-config --cflags --libs quindral-file) -Wl,-rpath,"$file_library"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror "$consumer/main.cpp" -o "$work/pkg-consumer-disabled" \
  $(pkg-config --cflags --libs quindral-disabled)
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "$consumer/main.c" -o "$work/pkg-c-consumer-disabled" \
  $(pkg-config --cflags --libs quindral-disabled)
# The libdir is a plain path, fit for an rpath.
[[ $(pkg-config --variable=libdir quindral) == "$prefix/lib" ]] ||
  { echo "FAILED: libdir $(pkg-config --variable=libdir quindral)"; exit 1; }
[[ $(pkg-config --variable=libdir quindral-file) == "$file_library" ]]
record_live "$work/pkg.trace" "$work/pkg-consumer"
record_live "$work/pkg-c.trace" "$work/pkg-c-consumer"
LD_LIBRARY_PATH="$file_library" run_to_file pkg-by-path "$work/pkg-consumer"
LD_LIBRARY_PATH="$file_library" run_to_file pkg-c-by-path "$work/pkg-c-consumer"
run_to_file pkg-file-target "$work/pkg-consumer-file"
check_compiled_out "$work/pkg-consumer-disabled"
check_compiled_out "$work/pkg-c-consumer-disabled"

echo "-- Python through ctypes"
mkdir "$work/python"
# The installed example, where the README says it is, finding the library
# of its own tree.
(cd "$work/python" && timeout 60 python3 "$prefix/share/doc/quindral/examples/ctypes_trace.py")
