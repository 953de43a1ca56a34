# Installation: the programs, the headers, the library, the CMake package
# (veltoConfig.cmake, veltoConfigVersion.cmake, veltoTargets.cmake) and velto.pc.
include(CMakePackageConfigHelpers)

install(TARGETS client server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS velto EXPORT veltoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/velto.h include/velto_writer.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/api/velto_core.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/api)

install(EXPORT veltoTargets NAMESPACE velto:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velto)
configure_package_config_file(cmake/veltoConfig.cmake.in ${PROJECT_BINARY_DIR}/veltoConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velto)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/veltoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/veltoConfig.cmake ${PROJECT_BINARY_DIR}/veltoConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velto)

# velto.pc. What a static library needs goes into Libs, since every link
# needs it; for a shared one it is only what a static link would need.
velto_cxx_runtime(pc_runtime)
# The threads flag, even where the C library holds the threads and CMake
# itself needs none: a C program's link may still need it elsewhere.
if(CMAKE_USE_PTHREADS_INIT)
  set(pc_private -pthread)
else()
  set(pc_private ${CMAKE_THREAD_LIBS_INIT})
endif()
foreach(lib ${pc_runtime} m)
  list(APPEND pc_private -l${lib})
endforeach()
list(REMOVE_DUPLICATES pc_private)
list(JOIN pc_private " " pc_private)
set(pc_libs "-L\${libdir} -lvelto")
if(VELTO_SANITIZE)
  string(APPEND pc_libs " -fsanitize=${VELTO_SANITIZE}")
endif()
if(BUILD_SHARED_LIBS)
  set(pc_libs_private "Libs.private: ${pc_private}\n")
else()
  string(APPEND pc_libs " ${pc_private}")
  set(pc_libs_private "")
endif()
# The prefix is found from the file's own place: `cmake --install --prefix` may move it.
file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(cmake/velto.pc.in ${PROJECT_BINARY_DIR}/velto.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velto.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
