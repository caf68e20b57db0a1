# The library's other forms beside `quindral`:
# - quindral_file: the same library with file output, under the same file name
#   and SONAME in a folder of its own (file/ in the build tree), so that a
#   program built against either runs with either: on Linux, put the folder on
#   LD_LIBRARY_PATH; on Windows, put its DLL beside the program.
# - quindral_disabled: no library at all, only the headers with tracing
#   compiled out (QUINDRAL_DISABLED).
# Each library target carries QUINDRAL_OUTPUT, "live" or "file", also when
# imported from the installed package.
quindral_add_library(quindral_file SHARED 0)
set_target_properties(quindral_file PROPERTIES
  OUTPUT_NAME quindral
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/file
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/file)
if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set_target_properties(quindral_file PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/file)
else()
  set_target_properties(quindral_file PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/file)
endif()
add_library(Quindral::quindral_file ALIAS quindral_file)

if(QUINDRAL_FLUSH_MODE STREQUAL "0")
  set(QUINDRAL_DEFAULT_OUTPUT file)
else()
  set(QUINDRAL_DEFAULT_OUTPUT live)
endif()
set_target_properties(quindral PROPERTIES QUINDRAL_OUTPUT ${QUINDRAL_DEFAULT_OUTPUT}
  EXPORT_PROPERTIES QUINDRAL_OUTPUT)
set_target_properties(quindral_file PROPERTIES QUINDRAL_OUTPUT file EXPORT_PROPERTIES QUINDRAL_OUTPUT)

add_library(quindral_disabled INTERFACE)
target_include_directories(quindral_disabled INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
target_compile_definitions(quindral_disabled INTERFACE QUINDRAL_DISABLED)
set_target_properties(quindral_disabled PROPERTIES EXPORT_NAME disabled)
add_library(Quindral::disabled ALIAS quindral_disabled)

# For Windows: an import library of the C interface that Microsoft's linker
# takes (quindral.lib), beside each DLL's own mingw import library. Made from
# the export list by llvm-dlltool, whose short-form import members Microsoft's
# linker also accepts on 32-bit x86 with /SAFESEH, which mingw's dlltool
# output is refused by.
if(MINGW)
  find_program(QUINDRAL_LLVM_DLLTOOL NAMES llvm-dlltool)
  if(QUINDRAL_LLVM_DLLTOOL)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(dlltool_machine i386)
    else()
      set(dlltool_machine i386:x86-64)
    endif()
    foreach(target quindral quindral_file)
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${QUINDRAL_LLVM_DLLTOOL} -m ${dlltool_machine} -d ${PROJECT_SOURCE_DIR}/src/library/quindral.def
                -D quindral.dll -l quindral.lib
        WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:${target}>
        VERBATIM)
    endforeach()
  else()
    message(STATUS "llvm-dlltool not found (Debian: llvm): no quindral.lib for Microsoft's linker")
  endif()
endif()
