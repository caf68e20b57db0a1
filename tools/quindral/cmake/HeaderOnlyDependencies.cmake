# Cross builds for Windows: fmt, CLI11 and nlohmann-json
# have no packages for the target, so they are used header-only from the build
# machine's copies. The compiler gets a folder of links to just those header
# folders, never the build machine's whole include folder, whose C library
# headers would shadow the target's.
set(QUINDRAL_READER_HEADER_SOURCE /usr/include CACHE PATH
    "Folder holding the fmt, CLI and nlohmann header folders for cross builds")
set(_header_only_dir ${CMAKE_CURRENT_BINARY_DIR}/header-only/include)
file(MAKE_DIRECTORY ${_header_only_dir})
foreach(_header_folder fmt CLI nlohmann)
  set(_source ${QUINDRAL_READER_HEADER_SOURCE}/${_header_folder})
  if(NOT IS_DIRECTORY ${_source})
    message(FATAL_ERROR "${_source} is missing: install Debian's libfmt-dev, libcli11-dev and nlohmann-json3-dev")
  endif()
  if(NOT EXISTS ${_header_only_dir}/${_header_folder})
    file(CREATE_LINK ${_source} ${_header_only_dir}/${_header_folder} SYMBOLIC)
  endif()
endforeach()

add_library(quindral_reader_fmt INTERFACE)
target_include_directories(quindral_reader_fmt SYSTEM INTERFACE ${_header_only_dir})
target_compile_definitions(quindral_reader_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS quindral_reader_fmt)

add_library(quindral_reader_cli11 INTERFACE)
target_include_directories(quindral_reader_cli11 SYSTEM INTERFACE ${_header_only_dir})
add_library(CLI11::CLI11 ALIAS quindral_reader_cli11)

add_library(quindral_reader_json INTERFACE)
target_include_directories(quindral_reader_json SYSTEM INTERFACE ${_header_only_dir})
add_library(nlohmann_json::nlohmann_json ALIAS quindral_reader_json)
