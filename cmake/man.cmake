# Manual pages (section 1) for the installed programs and tools, made by
# help2man from their own --help, so that the help stays their one source.
# Off by default: tools/package turns it on (-DVELTO_MANPAGES=ON).
option(VELTO_MANPAGES "Make and install the manual pages (needs help2man)" OFF)
if(NOT VELTO_MANPAGES)
  return()
endif()
find_program(HELP2MAN help2man REQUIRED)

# velto_manpage(NAME SUMMARY COMMAND...): man/velto-NAME.1 from COMMAND --help,
# its synopsis under the installed name, compressed as Debian wants it.
function(velto_manpage name summary)
  set(page ${PROJECT_BINARY_DIR}/man/velto-${name}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${HELP2MAN} --no-info --section=1 --name=${summary}
      "--version-string=velto-${name} (VELTO) ${PROJECT_VERSION}" --output=${page} ${ARGN}
    COMMAND sed -i "s/^\\.B \\(tools\\/\\)\\?${name}$/.B velto-${name}/" ${page}
    COMMAND gzip -9nf ${page}
    DEPENDS ${ARGN}
    COMMENT "Manual page velto-${name}(1)" VERBATIM)
  set_property(GLOBAL APPEND PROPERTY velto_manpages ${page}.gz)
endfunction()

velto_manpage(client "send lines to a VELTO server on this host" $<TARGET_FILE:client>)
velto_manpage(server "print the messages of one VELTO connection on this host" $<TARGET_FILE:server>)
set(velto_tool_summary_ladder "draw the ladder diagram of a VELTO run")
set(velto_tool_summary_capture "record a VELTO run to a pcap file and draw it")
set(velto_tool_summary_drill "play one side of VELTO against a program, from timed scripts")
set(velto_tool_summary_grade "grade submissions of VELTO's two programs, each run in a sandbox")
foreach(tool ${velto_installed_tools})
  velto_manpage(${tool} "${velto_tool_summary_${tool}}" ${PROJECT_SOURCE_DIR}/tools/${tool})
endforeach()
get_property(pages GLOBAL PROPERTY velto_manpages)
add_custom_target(manpages ALL DEPENDS ${pages})
install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
