# Manual pages for the installed programs and tools (section 1), made by
# help2man from their --help and --version as installed, so under the names
# a user types: the help's "Exit status:" becomes EXIT STATUS, and
# doc/man/velto-NAME.h2m adds EXAMPLES and SEE ALSO. velto-drill(5), the
# language of the drills' scripts, is written by hand in doc/man/.
# Off by default: tools/package turns it on (-DVELTO_MANPAGES=ON).
option(VELTO_MANPAGES "Make and install the manual pages (needs help2man)" OFF)
if(NOT VELTO_MANPAGES)
  return()
endif()
find_program(HELP2MAN help2man REQUIRED)

set(velto_summary_client "send lines to a VELTO server on this host")
set(velto_summary_server "print the messages of one VELTO connection on this host")
set(velto_summary_ladder "draw the ladder diagram of a VELTO run")
set(velto_summary_capture "record a VELTO run to a pcap file and draw it")
set(velto_summary_drill "play one side of VELTO against a program, from timed scripts")
set(velto_summary_grade "grade submissions of VELTO's two programs, each run in a sandbox")

# Made once the commands are in place (after the install rules above), each
# from the installed command itself.
foreach(name client server ${velto_installed_tools})
  install(CODE "
    set(velto_page_command \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/velto-${name}\")
    set(velto_page \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/velto-${name}.1\")
    set(velto_page_summary \"${velto_summary_${name}}\")
    set(velto_page_include \"${PROJECT_SOURCE_DIR}/doc/man/velto-${name}.h2m\")
    set(HELP2MAN \"${HELP2MAN}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/man_page.cmake\")")
endforeach()

if(drill IN_LIST velto_installed_tools)
  set(page5 ${PROJECT_BINARY_DIR}/man/velto-drill.5)
  add_custom_command(OUTPUT ${page5}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/man/velto-drill.5 ${page5}
    COMMAND gzip -9nf ${page5}
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/man/velto-drill.5
    COMMENT "Manual page velto-drill(5)" VERBATIM)
  add_custom_target(manpage5 ALL DEPENDS ${page5}.gz)
  install(FILES ${page5}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
endif()
