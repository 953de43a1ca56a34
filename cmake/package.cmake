# Installation: the programs, the headers, the library, the CMake package
# (veltoConfig.cmake, veltoConfigVersion.cmake, veltoTargets.cmake) and velto.pc.
include(CMakePackageConfigHelpers)

# The programs install as velto-client and velto-server, names a system can
# hold; the build tree keeps client and server. Installed under their own
# names first, so that their run path is the installed one, then renamed.
install(TARGETS client server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(app client server)
  install(CODE "file(RENAME \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${app}\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/velto-${app}\")")
endforeach()
# The tools that install, as velto-NAME: a tool not in this checkout is skipped.
set(velto_packaged_tools ladder capture drill grade)
set(velto_installed_tools "")
foreach(tool ${velto_packaged_tools})
  if(EXISTS ${PROJECT_SOURCE_DIR}/tools/${tool})
    install(PROGRAMS tools/${tool} DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME velto-${tool})
    list(APPEND velto_installed_tools ${tool})
  endif()
endforeach()
# The Python tools' package, which velto-ladder and velto-drill find in
# share/velto; and the drills of both sides for labs to run against their own
# programs.
install(DIRECTORY tools/velto DESTINATION ${CMAKE_INSTALL_DATADIR}/velto
  FILES_MATCHING PATTERN "*.py" PATTERN "*.js" PATTERN "*.css" PATTERN "__pycache__" EXCLUDE)
if(drill IN_LIST velto_installed_tools)
  file(GLOB velto_drills ${PROJECT_SOURCE_DIR}/tests/drill/*.drill)
  install(FILES ${velto_drills} DESTINATION ${CMAKE_INSTALL_DATADIR}/velto/drills)
endif()
# The model's run writer, which the grader plays (it needs spin).
if(grade IN_LIST velto_installed_tools)
  install(PROGRAMS model/drills DESTINATION ${CMAKE_INSTALL_DATADIR}/velto/model)
  install(FILES model/velto.pml DESTINATION ${CMAKE_INSTALL_DATADIR}/velto/model)
endif()
# What the installed bash tools source, and the version they report.
install(FILES tools/lib/common.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/velto)
file(WRITE ${PROJECT_BINARY_DIR}/velto-version "${PROJECT_VERSION}\n")
install(FILES ${PROJECT_BINARY_DIR}/velto-version DESTINATION ${CMAKE_INSTALL_DATADIR}/velto RENAME version)
# The dissector, in Wireshark's global plugin folder, which loads every .lua there.
install(FILES tools/wireshark/velto.lua DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
# The guides, flat in the package's doc folder: README.md's links to
# doc/NAME.md lead to NAME.md there, and its licence to the copyright file.
file(READ README.md velto_readme)
string(REPLACE "](doc/" "](" velto_readme "${velto_readme}")
string(REPLACE "](LICENSE)" "](copyright)" velto_readme "${velto_readme}")
file(WRITE ${PROJECT_BINARY_DIR}/doc/README.md "${velto_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md)
file(GLOB velto_guides CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/*.md ${PROJECT_SOURCE_DIR}/doc/*.png)
install(FILES ${PROJECT_BINARY_DIR}/doc/README.md ${velto_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR})
include(cmake/man.cmake)
include(cmake/debian.cmake)
install(TARGETS velto EXPORT veltoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The headers in a folder of their own, which the package and velto.pc put on
# the include path, so that callers still write <velto.h> and <api/velto_core.h>.
install(FILES include/velto.h include/velto_writer.h include/velto_events.h include/velto_rules.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velto)
install(FILES include/api/velto_core.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velto/api)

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
