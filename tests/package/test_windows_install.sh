#!/usr/bin/env bash
# The installed Windows tree under Wine, as a user meets it: installs a mingw
# build into a fresh folder, builds programs against the installed headers and
# import libraries, and runs them and the installed quindral.exe from the
# install folder:
# - a C++ program beside bin/quindral.dll, recorded live by the installed tool;
# - the same program beside bin/file/quindral.dll, writing its trace file;
# - the same program built by a CMake project cross-built with the toolchain
#   file, finding the installed package through CMAKE_PREFIX_PATH;
# - a C11 program (two threads, the C interface) linked against quindral.lib,
#   decoded event by event, with its storage callbacks and with the trace file;
# - a program of Microsoft's ABI (clang for the MSVC target, lld-link) linked
#   against quindral.lib only.
# Traces are checked on the Linux side.
#   test_windows_install.sh BUILD_DIR ARCH WORK_DIR CHECKERS_DIR
# Everything is made in a new folder inside WORK_DIR, which the caller removes.
# ARCH is i686 or x86_64; CHECKERS_DIR holds the host-built check_trace and
# check_c_trace. Needs WINEPREFIX set up by the caller.
set -euo pipefail
build="$1" arch="$2" checkers="$4"
source="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$3"
work="$(mktemp -d "$3/$arch.XXXXXX")"  # fresh for each run, inside the caller's folder
prefix="$work/install"
cmake --install "$build" --prefix "$prefix" >/dev/null
bin="$prefix/bin"
cxx="$arch-w64-mingw32-g++-posix" cc="$arch-w64-mingw32-gcc-posix"

echo "-- $arch: the installed tool starts"
timeout 60 wine "$bin/quindral.exe" --help >/dev/null

echo "-- $arch: a C++ program from the install folder, live and to its file"
"$cxx" -std=c++17 -shared-libgcc -O1 -I"$prefix/include" "$source/tests/package/consumer/main.cpp" \
  -L"$prefix/lib" -lquindral -o "$bin/consumer.exe"
cd "$work"
timeout 120 wine "$bin/quindral.exe" record -o "live-$arch.trace" --wait-timeout 60 --quiet &
recorder=$!
timeout 120 wine "$bin/consumer.exe" >/dev/null
wait "$recorder"
# The function's scope is named with the file as the compiler was given it.
step="consumer_step ($source/tests/package/consumer/main.cpp:$(grep -n 'QUINDRAL_TRACE_FUNCTION()' \
  "$source/tests/package/consumer/main.cpp" | cut -d: -f1))"
"$checkers/check_trace" "$work/live-$arch.trace" 14 "consumer main" "consumer loop" "$step"
cp "$bin/consumer.exe" "$bin/file/consumer.exe"
files="$work/files-$arch"
mkdir -p "$files/cxx" "$files/c" "$files/msvc"
(cd "$files/cxx" && timeout 120 wine "$bin/file/consumer.exe" >/dev/null)
"$checkers/check_trace" "$(echo "$files"/cxx/Quindral.out.*.trace)" 14 "consumer main" "consumer loop" "$step"

echo "-- $arch: a CMake project cross-built with the toolchain file finds the package by CMAKE_PREFIX_PATH"
cmake -S "$source/tests/package/consumer" -B "$work/cmake-consumer" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchains/mingw-$arch.cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-consumer" --target consumer >/dev/null
cp "$work/cmake-consumer/consumer.exe" "$bin/file/cmake-consumer.exe"
mkdir -p "$files/cmake"
(cd "$files/cmake" && timeout 120 wine "$bin/file/cmake-consumer.exe" >/dev/null)
"$checkers/check_trace" "$(echo "$files"/cmake/Quindral.out.*.trace)" 14 "consumer main" "consumer loop" "$step"

echo "-- $arch: a C11 program linked against quindral.lib, beside the file library"
"$cc" -std=c11 -Wall -Wextra -Werror -shared-libgcc -O1 -I"$prefix/include" \
  "$source/tests/c/c_traced_program.c" "$prefix/lib/quindral/file/quindral.lib" -o "$bin/file/c_traced_program.exe"
(cd "$files/c" && timeout 120 wine "$bin/file/c_traced_program.exe" 500 callbacks.trace >/dev/null)
"$checkers/check_c_trace" "$files/c/callbacks.trace" 500
rm "$files/c/callbacks.trace"
(cd "$files/c" && timeout 120 wine "$bin/file/c_traced_program.exe" 500 >/dev/null)
"$checkers/check_c_trace" "$(echo "$files"/c/Quindral.out.*.trace)" 500

echo "-- $arch: a program of Microsoft's ABI, linked by lld-link against quindral.lib"
# No C runtime of Microsoft's here: the program's own entry point, and
# kernel32's ExitProcess through an import library made on the spot.
msvc="$work/msvc-$arch"
mkdir -p "$msvc"
if [[ $arch == i686 ]]; then
  machine=i386 target=i686-pc-windows-msvc exit_process=ExitProcess@4 safeseh=/safeseh
else
  machine=i386:x86-64 target=x86_64-pc-windows-msvc exit_process=ExitProcess safeseh=
fi
printf 'LIBRARY kernel32.dll\nEXPORTS\n    %s\n' "$exit_process" > "$msvc/kernel32.def"
llvm-dlltool -m "$machine" -k -d "$msvc/kernel32.def" -l "$msvc/kernel32.lib"
clang --target="$target" -ffreestanding -O1 -Wall -Wextra -Werror -I"$prefix/include" \
  -c "$source/tests/c/msvc_abi_program.c" -o "$msvc/program.obj"
# shellcheck disable=SC2086
lld-link /nologo /entry:start /subsystem:console /nodefaultlib $safeseh "$msvc/program.obj" \
  "$prefix/lib/quindral/file/quindral.lib" "$msvc/kernel32.lib" /out:"$bin/file/msvc_abi_program.exe"
(cd "$files/msvc" && timeout 120 wine "$bin/file/msvc_abi_program.exe")
"$checkers/check_trace" "$(echo "$files"/msvc/Quindral.out.*.trace)" 4 "msvc outer" "msvc inner"
echo "installed tree on $arch: passed"
