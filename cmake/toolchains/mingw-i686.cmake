# Cross build for i686 Windows with Debian's mingw-w64 compilers, the -posix
# variants (their libstdc++ has std::thread and std::mutex, which the tests use).
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# Double arithmetic in SSE2 registers, rounded to double at every step as on
# x86_64, rather than in the x87 unit's wider registers: the microsecond
# conversion of counter ticks must truncate the same value on both targets.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

set(QUINDRAL_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
