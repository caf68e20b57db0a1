# Shared part of the mingw-w64 toolchain files; QUINDRAL_MINGW_TRIPLET is set
# by the including file.
set(CMAKE_C_COMPILER ${QUINDRAL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUINDRAL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUINDRAL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUINDRAL_MINGW_TRIPLET})
# Folders given in CMAKE_PREFIX_PATH (on the command line or in the
# environment) hold Windows packages installed on this machine, such as an
# installed Quindral: they are roots too, so that find_package searches them
# as given instead of under the mingw sysroot (a path inside a root is not
# re-rooted). Do not list /usr or other host folders there.
set(quindral_prefixes ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  file(TO_CMAKE_PATH "$ENV{CMAKE_PREFIX_PATH}" quindral_environment_prefixes)
  list(APPEND quindral_prefixes ${quindral_environment_prefixes})
endif()
foreach(prefix IN LISTS quindral_prefixes)
  if(IS_ABSOLUTE "${prefix}")
    list(APPEND CMAKE_FIND_ROOT_PATH "${prefix}")
  endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One copy of the GCC runtime per process: the library and every program link
# libgcc, libstdc++ and winpthread as DLLs, so that an exception thrown in
# quindral.dll is caught in the program (on i686 the DWARF unwinder's
# registered frame tables live in libgcc_s_dw2-1.dll) and both sides share one
# heap and one set of iostreams. The DLLs are copied beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-shared-libgcc")

# Run cross-built programs (tests, discovery) under Wine.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QUINDRAL_WINE_PROGRAM NAMES wine)
  if(QUINDRAL_WINE_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUINDRAL_WINE_PROGRAM})
  endif()
endif()
