# Installation: the shared library with its SONAME, the file-output library
# beside it, the public headers under include/quindral, the reader tool, a
# CMake package giving Quindral::quindral, Quindral::quindral_file and
# Quindral::disabled, and pkg-config files for each.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quindral quindral_disabled EXPORT QuindralTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The file-output library: same names, its own folders (lib/quindral/file, and
# bin/file for the Windows DLL).
set(QUINDRAL_FILE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/quindral/file)
install(TARGETS quindral_file EXPORT QuindralTargets
  LIBRARY DESTINATION ${QUINDRAL_FILE_LIBDIR}
  ARCHIVE DESTINATION ${QUINDRAL_FILE_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}/file
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(MINGW)
  if(QUINDRAL_LLVM_DLLTOOL)
    # The import libraries for Microsoft's linker, beside the mingw ones.
    install(FILES $<TARGET_LINKER_FILE_DIR:quindral>/quindral.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES $<TARGET_LINKER_FILE_DIR:quindral_file>/quindral.lib DESTINATION ${QUINDRAL_FILE_LIBDIR})
  endif()
  # The GCC runtime DLLs that the library and the tool need, beside each DLL.
  foreach(runtime IN LISTS QUINDRAL_MINGW_RUNTIME_DLLS)
    install(FILES ${runtime} DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${runtime} DESTINATION ${CMAKE_INSTALL_BINDIR}/file)
  endforeach()
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quindral DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET quindral_cli)
  install(TARGETS quindral_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(QUINDRAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quindral)
install(EXPORT QuindralTargets NAMESPACE Quindral:: DESTINATION ${QUINDRAL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuindralConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuindralConfig.cmake INSTALL_DESTINATION ${QUINDRAL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuindralConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuindralConfig.cmake ${PROJECT_BINARY_DIR}/QuindralConfigVersion.cmake
  DESTINATION ${QUINDRAL_CMAKE_DIR})

# pkg-config: quindral (the live library, or whatever QUINDRAL_FLUSH_MODE
# chose), quindral-file, and quindral-disabled (headers only, tracing
# compiled out). The variable `output` says which output each has. The prefix
# is the one installed to (cmake --install --prefix included), written when
# installing, so that libdir is a plain path fit for -Wl,-rpath.
function(quindral_pkg_config name output libdir)
  set(QUINDRAL_PC_NAME ${name})
  set(QUINDRAL_PC_OUTPUT ${output})
  if(output STREQUAL "live")
    set(QUINDRAL_PC_SUMMARY "the trace goes live to a viewer (quindral record)")
  elseif(output STREQUAL "file")
    set(QUINDRAL_PC_SUMMARY "the trace goes to Quindral.out.<tick>.trace in the working directory")
  else()
    set(QUINDRAL_PC_SUMMARY "tracing compiled out, no library")
  endif()
  if(libdir)
    set(QUINDRAL_PC_LIBDIR_LINE "libdir=\${prefix}/${libdir}")
    set(QUINDRAL_PC_CFLAGS "-I\${includedir}")
    set(QUINDRAL_PC_LIBS "Libs: -L\${libdir} -lquindral\nLibs.private: -pthread")
  else()
    set(QUINDRAL_PC_LIBDIR_LINE "")
    set(QUINDRAL_PC_CFLAGS "-I\${includedir} -DQUINDRAL_DISABLED")
    set(QUINDRAL_PC_LIBS "")
  endif()
  # Left for the install step to fill in.
  set(QUINDRAL_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
  set(template ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc.in)
  set(result ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quindral.pc.in ${template} @ONLY)
  install(CODE "configure_file(\"${template}\" \"${result}\" @ONLY)")
  install(FILES ${result} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
quindral_pkg_config(quindral ${QUINDRAL_DEFAULT_OUTPUT} ${CMAKE_INSTALL_LIBDIR})
quindral_pkg_config(quindral-file file ${QUINDRAL_FILE_LIBDIR})
quindral_pkg_config(quindral-disabled disabled "")

# The Python example of the C interface, with the documentation.
install(FILES ${PROJECT_SOURCE_DIR}/examples/ctypes_trace.py
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quindral/examples)
