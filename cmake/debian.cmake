# The Debian package, through CPack: tools/package configures with
# -DVELTO_DEB=ON and a prefix of /usr, builds, and runs cpack -G DEB, which
# makes velto_VERSION_ARCH.deb.
option(VELTO_DEB "Add what a Debian package needs (changelog) and set up cpack -G DEB" OFF)
if(NOT VELTO_DEB)
  return()
endif()

# Who makes the package, and where the project lives.
set(velto_maintainer "VELTO developers <maintainers@users.noreply.c-seed-f8e7cbeb.example>")
set(velto_homepage "https://c-seed-f8e7cbeb.example/velto")

# A native package's changelog, one entry per release (cmake/changelog.in,
# the newest first), compressed as Debian wants it (no name, no time).
set(changelog ${PROJECT_BINARY_DIR}/debian/changelog)
configure_file(cmake/changelog.in ${changelog} @ONLY)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND gzip -9nkf ${changelog}
  DEPENDS ${changelog} VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VELTO developers")
set(CPACK_PACKAGE_CONTACT "${velto_maintainer}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${velto_maintainer}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${velto_homepage}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "connection-oriented transport over UDP on one host, traced")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "VELTO opens a connection with a three-way handshake and moves messages by\n"
  "stop-and-wait over UDP datagrams between two processes on one host, tracing\n"
  "every PDU and socket state. The package holds the programs velto-client and\n"
  "velto-server, the tools that record and draw a run, the library with its\n"
  "headers, pkg-config file and CMake package, and a Wireshark dissector.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the tools call: Python 3, and ip for the network namespaces in which
# velto-drill and velto-capture run (unshare is in util-linux, which every
# system has). Only velto-capture needs tshark.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, iproute2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tshark, bubblewrap, nftables, spin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
