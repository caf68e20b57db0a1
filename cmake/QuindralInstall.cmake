# Installation: the shared library with its SONAME, the public headers under
# include/quindral, the reader tool, a CMake package giving Quindral::quindral
# and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quindral EXPORT QuindralTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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

file(RELATIVE_PATH QUINDRAL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/quindral.pc.in ${PROJECT_BINARY_DIR}/quindral.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quindral.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
