# The Debian packages `make package` builds with CPack, one per install component.
set(QUARLO_DEB_MAINTAINER "Quarlo developers <dev@quarlo.net>" CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME quarlo)
set(CPACK_PACKAGE_VENDOR "Quarlo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUARLO_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUARLO_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARLO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${QUARLO_DOCS_HOST}/")
# Runtime dependencies come from the binaries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quarlo)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "find the fastest edge addresses of a content-delivery network
quarlo asks its API server for the candidate edge addresses of a CDN that
match an AS number, a port and a data-centre code, probes all of them at
once over connections opened to each address, measures the download speed
through those that answer, ranks them and writes the ranking to a CSV file.
It can publish the fastest addresses to a local GOST proxy and to the API
server's subscription service.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME quarlo-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "self-hostable API server for the quarlo tool
quarlo-server serves every endpoint the quarlo tool calls: the candidate
catalogue, the test targets, the data-centre location table and the
subscription service. It stores its data in an SQLite file, or in
PostgreSQL so that several instances can share one database.
.
The package ships a systemd unit, quarlo-server.service, that runs the
server under a dynamic user with its database in /var/lib/quarlo-server.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${QUARLO_DIST_DIR}/debian/quarlo-server/postinst
    ${QUARLO_DIST_DIR}/debian/quarlo-server/prerm
    ${QUARLO_DIST_DIR}/debian/quarlo-server/postrm)

include(CPack)
