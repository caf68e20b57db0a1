#!/usr/bin/env bash
# Quindral as a part of another project's build, as a newcomer adds it: with
# add_subdirectory and with FetchContent from a local archive (no network).
# Each time the parent's build type stays the parent's, only the library is
# built (no reader tool, tests, benchmarks or examples), the aliases link, and
# the parent's install puts down its own files only; with QUINDRAL_INSTALL=ON
# it puts down the library's too. Builds the library once.
#   test_subproject.sh SOURCE_DIR [GENERATOR]
set -euo pipefail
source="$(cd "$1" && pwd)"
generator="${2:-Ninja}"
jobs="${QUINDRAL_JOBS:-2}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
consumer="$source/tests/package/subproject"

fail() { echo "FAILED: $*"; exit 1; }

# Configures the consumer in BUILD with the remaining arguments.
configure() {
  local build="$1"; shift
  cmake -S "$consumer" -B "$build" -G "$generator" "$@" > "$build.log" 2>&1 || { cat "$build.log"; fail "configure"; }
}

# The parent's build type after configuring: in its cache and as it saw it.
check_build_type() {
  local build="$1" wanted="$2"
  grep -qx "CMAKE_BUILD_TYPE:STRING=$wanted" "$build/CMakeCache.txt" ||
    fail "the cache's build type is $(grep '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt"), not '$wanted'"
  grep -qF -- "-- consumer build type: '$wanted'" "$build.log" || fail "the consumer saw another build type than '$wanted'"
}

# None of the project's other parts is even a target.
check_only_the_library() {
  local build="$1" targets
  targets=$(cmake --build "$build" --target help | sed -e 's/^\.\.\. //' -e 's/:.*//')
  for target in quindral quindral_file; do
    grep -qx "$target" <<<"$targets" || fail "no target $target"
  done
  for target in quindral_cli quindral_reader quindral_unit_tests quindral_process_tests \
                quindral_example_threads quindral_bench_fast; do
    ! grep -qx "$target" <<<"$targets" || fail "$target is a target of the parent's build"
  done
}

# What an install into a fresh prefix puts down, as a sorted list.
installed() {
  local build="$1" prefix="$2"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  (cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
}

echo "-- add_subdirectory, no build type"
a="$work/add-subdirectory"
configure "$a" -DQUINDRAL_SOURCE_DIR="$source"
check_build_type "$a" ""
check_only_the_library "$a"
cmake --build "$a" -j "$jobs" >/dev/null
[[ $("$a/consumer_build_type") == "asserts on" ]] || fail "the consumer was built with NDEBUG"
mkdir "$work/run"
(cd "$work/run" && timeout 60 "$a/consumer_file" >/dev/null && timeout 60 "$a/consumer_c_disabled" >/dev/null)
traces=("$work/run"/Quindral.out.*.trace)
[[ ${#traces[@]} == 1 && -s ${traces[0]} ]] || fail "the file-output alias left no single trace: ${traces[*]}"
own=$(printf '%s\n' bin/consumer_build_type bin/consumer_c_disabled)
[[ $(installed "$a" "$work/prefix-a") == "$own" ]] ||
  { installed "$a" "$work/prefix-a"; fail "the install put down more than the consumer's files"; }

echo "-- add_subdirectory with QUINDRAL_INSTALL=ON"
configure "$a" -DQUINDRAL_INSTALL=ON
cmake --build "$a" -j "$jobs" >/dev/null
files=$(installed "$a" "$work/prefix-b")
for file in lib/libquindral.so include/quindral/CInterface.h lib/quindral/file/libquindral.so \
            lib/cmake/Quindral/QuindralConfig.cmake lib/pkgconfig/quindral.pc; do
  grep -qx "$file" <<<"$files" || { echo "$files"; fail "the library's install has no $file"; }
done
! grep -qx bin/quindral <<<"$files" || fail "the reader tool was installed"

echo "-- FetchContent from an archive, build type Release"
tar -C "$source" -czf "$work/quindral.tar.gz" --exclude-vcs --exclude='./build*' --exclude=./out \
  --exclude=node_modules .
f="$work/fetch-content"
configure "$f" -DQUINDRAL_ARCHIVE="$work/quindral.tar.gz" -DCMAKE_BUILD_TYPE=Release
check_build_type "$f" Release
check_only_the_library "$f"
# Only the consumer's own programs: the library was built above.
cmake --build "$f" -j "$jobs" --target consumer_build_type consumer_c_disabled >/dev/null
[[ $("$f/consumer_build_type") == "asserts off" ]] || fail "the Release consumer was built without NDEBUG"
[[ $(installed "$f" "$work/prefix-f") == "$own" ]] ||
  { installed "$f" "$work/prefix-f"; fail "the install put down more than the consumer's files"; }
echo "subproject: the parent's build type, the library alone, the parent's install"
