# What an install puts into a server, and the Debian package (CPack) made of the same rules.
#
#   module         OVSLEX_SERVER_PLUGIN_DIR/ovslex.so     (plugins/ovslex)
#   harness        bin/ovslex-host                       (tools/ovslex-host)
#   configuration  OVSLEX_SERVER_CONF_DIR/ovslex.xml      (never over an operator's file)
#   documentation  share/doc/ovslex
#   alert rules    share/doc/ovslex/examples/ovslex.rules.yml  (for an operator's Prometheus)
#
# Nothing installed carries a run path: the module names no library of ours, and CMake drops the
# build tree's run paths at install (CMAKE_INSTALL_RPATH stays empty).
install(CODE "
  set(ORV_CONF_SOURCE \"${PROJECT_SOURCE_DIR}/conf/ovslex.xml\")
  set(ORV_CONF_DIR \"${orv_conf_dir}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/OrvInstallConf.cmake\")
" COMPONENT ovslex)
install(FILES README.md CHANGELOG.md docs/configuration.md docs/operations.md docs/architecture.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ovslex)
install(FILES monitoring/ovslex.rules.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT ovslex)

# The Debian package: ovslex_<version>_<arch>.deb, its dependencies computed from the libraries the
# installed binaries need (dpkg-shlibdeps), the configuration a conffile so that dpkg keeps an
# operator's edits on upgrade. Made from a Release tree with `make package`.
set(ORV_DEB_DIR "${PROJECT_BINARY_DIR}/packaging")
set(ORV_DEB_CONFFILE "${OVSLEX_SERVER_FULL_CONF_DIR}/ovslex.xml")
file(WRITE "${ORV_DEB_DIR}/conffiles" "${ORV_DEB_CONFFILE}\n")
# Debian wants its own changelog and a copyright file in the documentation folder.
string(TIMESTAMP orv_deb_date "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${ORV_DEB_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${ORV_DEB_DIR}/changelog.gz
  COMMAND gzip -9nc ${ORV_DEB_DIR}/changelog > ${ORV_DEB_DIR}/changelog.gz
  DEPENDS ${ORV_DEB_DIR}/changelog VERBATIM)
add_custom_target(orv_deb_changelog ALL DEPENDS ${ORV_DEB_DIR}/changelog.gz)
install(FILES ${ORV_DEB_DIR}/changelog.gz packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ovslex)
# The harness's manual page, with the folders of this configuration.
configure_file(${PROJECT_SOURCE_DIR}/packaging/ovslex-host.1.in ${ORV_DEB_DIR}/ovslex-host.1 @ONLY)
add_custom_command(OUTPUT ${ORV_DEB_DIR}/ovslex-host.1.gz
  COMMAND gzip -9nc ${ORV_DEB_DIR}/ovslex-host.1 > ${ORV_DEB_DIR}/ovslex-host.1.gz
  DEPENDS ${ORV_DEB_DIR}/ovslex-host.1 VERBATIM)
add_custom_target(orv_man_page ALL DEPENDS ${ORV_DEB_DIR}/ovslex-host.1.gz)
install(FILES ${ORV_DEB_DIR}/ovslex-host.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ovslex)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovslex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ovslex")
set(CPACK_PACKAGE_CONTACT "ovslex maintainers <ovslex@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Amazon Lex V2 speech recognition for the Orvane MRCP server")
# Debian's extended description: lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "ovslex is a recognizer plug-in that the Orvane MRCP server loads as a
shared library. It serves MRCPv2 and MRCPv1 recognizer channels, finds
speech and DTMF in the caller's audio, and runs each turn as an Amazon
Lex V2 conversation over its own HTTP/2 client. The package holds the
plug-in module, a sample configuration and the ovslex-host harness, which
runs the module the way the server does, from the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${ORV_DEB_DIR}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
