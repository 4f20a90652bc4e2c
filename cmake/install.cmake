# What `cmake --install` puts where, and the two Debian packages CPack builds from it:
#   quarlo         (component client): the tool, quarlo(1), its completion, its README, the
#                  watch's systemd unit (installed, not enabled) and an example of its options
#   quarlo-server  (component server): the server, quarlo-server(8), its completion, the
#                  systemd unit, its README, maintainer scripts for the unit
# Nothing of the lab, the tests or the benchmarks has an install rule.
include(GNUInstallDirs)

set(QUARLO_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
set(QUARLO_DIST_BUILD_DIR ${PROJECT_BINARY_DIR}/dist)
# Relative to the installation prefix; systemd reads /usr/lib, /usr/local/lib and /lib alike.
set(QUARLO_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the systemd units are installed")

# ---- man pages: filled with this build's settings, gzipped as Debian ships them ----
set(QUARLO_MAN_PAGES quarlo.1 quarlo-server.8)
set(_man_gz)
foreach(page ${QUARLO_MAN_PAGES})
  configure_file(${PROJECT_SOURCE_DIR}/doc/man/${page}.in ${QUARLO_DIST_BUILD_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${QUARLO_DIST_BUILD_DIR}/man/${page}.gz
                     COMMAND gzip -9 -n -c ${QUARLO_DIST_BUILD_DIR}/man/${page} > ${QUARLO_DIST_BUILD_DIR}/man/${page}.gz
                     DEPENDS ${QUARLO_DIST_BUILD_DIR}/man/${page} VERBATIM)
  list(APPEND _man_gz ${QUARLO_DIST_BUILD_DIR}/man/${page}.gz)
endforeach()

# ---- Debian changelogs: one hand-kept history, named for each package ----
set(QUARLO_DEB_RELEASE 1)
foreach(PACKAGE quarlo quarlo-server)
  configure_file(${QUARLO_DIST_DIR}/debian/changelog.in ${QUARLO_DIST_BUILD_DIR}/${PACKAGE}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${QUARLO_DIST_BUILD_DIR}/${PACKAGE}/changelog.Debian.gz
                     COMMAND gzip -9 -n -c ${QUARLO_DIST_BUILD_DIR}/${PACKAGE}/changelog.Debian
                             > ${QUARLO_DIST_BUILD_DIR}/${PACKAGE}/changelog.Debian.gz
                     DEPENDS ${QUARLO_DIST_BUILD_DIR}/${PACKAGE}/changelog.Debian VERBATIM)
  list(APPEND _man_gz ${QUARLO_DIST_BUILD_DIR}/${PACKAGE}/changelog.Debian.gz)
endforeach()

# Everything an install needs: `make install` and `make package` build only this.
add_custom_target(quarlo_dist ALL DEPENDS ${_man_gz})
add_dependencies(quarlo_dist quarlo)
if(TARGET quarlo-server)
  add_dependencies(quarlo_dist quarlo-server)
endif()

# ---- the client ----
install(TARGETS quarlo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${QUARLO_DIST_BUILD_DIR}/man/quarlo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${QUARLO_DIST_DIR}/bash-completion/quarlo
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${QUARLO_DIST_DIR}/debian/copyright
              ${QUARLO_DIST_BUILD_DIR}/quarlo/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quarlo COMPONENT client)
install(FILES ${QUARLO_DIST_DIR}/systemd/watch.env DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quarlo/examples
        COMPONENT client)
# The unit names the binary by its installed path, and the prefix is only known at install
# time (`cmake --install --prefix`, CPack's /usr), so it is written then. It is not enabled:
# it needs /etc/quarlo/watch.env first.
install(CODE "
  set(QUARLO_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${QUARLO_DIST_DIR}/systemd/quarlo-watch.service.in\"
                 \"${QUARLO_DIST_BUILD_DIR}/systemd/quarlo-watch.service\" @ONLY)"
        COMPONENT client)
install(FILES ${QUARLO_DIST_BUILD_DIR}/systemd/quarlo-watch.service DESTINATION ${QUARLO_SYSTEMD_UNIT_DIR}
        COMPONENT client)

# ---- the server ----
if(TARGET quarlo-server)
  install(TARGETS quarlo-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  install(FILES ${QUARLO_DIST_BUILD_DIR}/man/quarlo-server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
          COMPONENT server)
  install(FILES ${QUARLO_DIST_DIR}/bash-completion/quarlo-server
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/server/README.md ${QUARLO_DIST_DIR}/debian/copyright
                ${QUARLO_DIST_BUILD_DIR}/quarlo-server/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quarlo-server COMPONENT server)
  # Written at install time, as the watch's unit is.
  install(CODE "
    set(QUARLO_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${QUARLO_DIST_DIR}/systemd/quarlo-server.service.in\"
                   \"${QUARLO_DIST_BUILD_DIR}/systemd/quarlo-server.service\" @ONLY)
    configure_file(\"${QUARLO_DIST_DIR}/systemd/quarlo-server-scan.service.in\"
                   \"${QUARLO_DIST_BUILD_DIR}/systemd/quarlo-server-scan.service\" @ONLY)"
          COMPONENT server)
  # The refresh timer is installed, not enabled: it needs a ranges file first.
  install(FILES ${QUARLO_DIST_BUILD_DIR}/systemd/quarlo-server.service
                ${QUARLO_DIST_BUILD_DIR}/systemd/quarlo-server-scan.service
                ${QUARLO_DIST_DIR}/systemd/quarlo-server-scan.timer
          DESTINATION ${QUARLO_SYSTEMD_UNIT_DIR} COMPONENT server)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
