# One manual page, at install time (included by the install code of
# man.cmake): help2man runs the installed command velto_page_command and
# writes velto_page.gz. Its "Exit status:" paragraph, which help2man makes a
# subsection of OPTIONS, becomes the section EXIT STATUS.
get_filename_component(velto_page_dir "${velto_page}" DIRECTORY)
file(MAKE_DIRECTORY "${velto_page_dir}")
set(velto_page_options --no-info --section=1 "--name=${velto_page_summary}" "--output=${velto_page}")
if(EXISTS "${velto_page_include}")
  list(APPEND velto_page_options "--include=${velto_page_include}")
endif()
execute_process(COMMAND "${HELP2MAN}" ${velto_page_options} "${velto_page_command}"
  RESULT_VARIABLE velto_page_failed ERROR_VARIABLE velto_page_error)
if(velto_page_failed)
  message(FATAL_ERROR "help2man ${velto_page_command}: ${velto_page_error}")
endif()
file(READ "${velto_page}" velto_page_text)
string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" velto_page_text "${velto_page_text}")
file(WRITE "${velto_page}" "${velto_page_text}")
execute_process(COMMAND gzip -9nf "${velto_page}" RESULT_VARIABLE velto_page_failed)
if(velto_page_failed)
  message(FATAL_ERROR "gzip ${velto_page} failed")
endif()
message(STATUS "Manual page: ${velto_page}.gz")
