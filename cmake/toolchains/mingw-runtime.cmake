# Copies the GCC runtime DLLs that mingw-w64 programs and quindral.dll link to
# (see mingw-common.cmake) beside them, so that they run from the build folder,
# under Wine or on Windows, without a PATH setting. QUINDRAL_MINGW_RUNTIME_DLLS
# lists them for installation beside the installed binaries.
set(QUINDRAL_MINGW_RUNTIME_DLLS)
foreach(runtime libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
    # winpthread lives in the target's sysroot rather than in GCC's folder.
    find_file(runtime_path_${runtime} ${runtime} PATHS /usr/${QUINDRAL_MINGW_TRIPLET}/lib
      NO_DEFAULT_PATH)
    set(runtime_path ${runtime_path_${runtime}})
  endif()
  if(EXISTS "${runtime_path}")
    file(COPY ${runtime_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    list(APPEND QUINDRAL_MINGW_RUNTIME_DLLS ${runtime_path})
  endif()
endforeach()
