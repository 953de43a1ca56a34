# What the library needs from its surroundings, for the CMake package and
# velto.pc alike.

# The libraries that the C++ compiler links and the C compiler does not: the
# C++ runtime that a static libvelto needs when a C program links it.
function(velto_cxx_runtime out)
  set(runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
  list(REMOVE_ITEM runtime ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
  list(REMOVE_DUPLICATES runtime)
  set(${out} ${runtime} PARENT_SCOPE)
endfunction()

# The installed programs find the shared library beside their own prefix.
file(RELATIVE_PATH velto_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
