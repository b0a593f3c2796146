# Installation and Debian packages.
#
# Components, one Debian package each:
#   Runtime      libQXMediaPlayService, libQXPlatform and libqxmp-client, with their sonames
#   Development  the public headers (qx_public_headers), the CMake package QXMediaPlayService
#                with its QX:: targets, qxmediaplayservice.pc, the .so links; the client
#                library's headers (include/qxmp-client), its CMake package QXClient
#                (QX::Client) and qxmp-client.pc
#   Host         qxmp-host with its systemd unit, its configuration file, the udev rule that
#                lets its group reach the board's hidraw nodes, and the demo scenarios
#   Client       qxmp-client
#
# An SDK goes into any prefix: cmake --install BUILD --prefix DIR --component Runtime (and
# Development). The Host component writes /etc/qxmp-host; it is meant for the package.

include(CMakePackageConfigHelpers)

set(QX_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/QXMediaPlayService")

install(TARGETS QXMediaPlayService Platform
  EXPORT QXMediaPlayServiceTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
          NAMELINK_COMPONENT Development)
install(EXPORT QXMediaPlayServiceTargets
  NAMESPACE QX::
  DESTINATION "${QX_CMAKE_PACKAGE_DIR}"
  COMPONENT Development)

configure_package_config_file(cmake/QXMediaPlayServiceConfig.cmake.in
  "${PROJECT_BINARY_DIR}/QXMediaPlayServiceConfig.cmake"
  INSTALL_DESTINATION "${QX_CMAKE_PACKAGE_DIR}")
# Before 1.0 every minor version may change the interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/QXMediaPlayServiceConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/QXMediaPlayServiceConfig.cmake"
              "${PROJECT_BINARY_DIR}/QXMediaPlayServiceConfigVersion.cmake"
  DESTINATION "${QX_CMAKE_PACKAGE_DIR}"
  COMPONENT Development)

# The .pc file finds its prefix from its own place, so one file serves any install prefix
# and the packages' /usr alike.
file(RELATIVE_PATH QX_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QX_PC_TO_PREFIX "${QX_PC_TO_PREFIX}")
configure_file(cmake/qxmediaplayservice.pc.in "${PROJECT_BINARY_DIR}/qxmediaplayservice.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/qxmediaplayservice.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT Development)

# The client library: its own CMake package and .pc, its headers under include/qxmp-client
# (installed by src/client).
set(QX_CLIENT_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/QXClient")
install(TARGETS QXClient
  EXPORT QXClientTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
          NAMELINK_COMPONENT Development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
install(EXPORT QXClientTargets
  NAMESPACE QX::
  DESTINATION "${QX_CLIENT_CMAKE_PACKAGE_DIR}"
  COMPONENT Development)
configure_package_config_file(cmake/QXClientConfig.cmake.in
  "${PROJECT_BINARY_DIR}/QXClientConfig.cmake"
  INSTALL_DESTINATION "${QX_CLIENT_CMAKE_PACKAGE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/QXClientConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/QXClientConfig.cmake"
              "${PROJECT_BINARY_DIR}/QXClientConfigVersion.cmake"
  DESTINATION "${QX_CLIENT_CMAKE_PACKAGE_DIR}"
  COMPONENT Development)
configure_file(cmake/qxmp-client.pc.in "${PROJECT_BINARY_DIR}/qxmp-client.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/qxmp-client.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT Development)

# The service: the program, its unit, its configuration and the device access it needs.
set(QX_HOST_CONFIG_DIR "/etc/qxmp-host")
install(TARGETS qxmp-host RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Host)
install(FILES packaging/qxmp-host.service
  DESTINATION lib/systemd/system COMPONENT Host)
install(FILES packaging/70-qxmp-host.rules
  DESTINATION lib/udev/rules.d COMPONENT Host)
install(FILES packaging/qxmp-host.conf DESTINATION "${QX_HOST_CONFIG_DIR}" COMPONENT Host)
install(FILES scenarios/demo.json scenarios/unplug-replug.json
  DESTINATION "${CMAKE_INSTALL_DATADIR}/qxmp-host/scenarios" COMPONENT Host)
install(FILES docs/running.md docs/scenario.md
  DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/qxmp-host" COMPONENT Host)
install(TARGETS qxmp-client RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Client)
install(FILES docs/protocol.md
  DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/qxmp-client" COMPONENT Client)

# Debian packages: cpack --config BUILD/CPackConfig.cmake (scripts/package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qxmediaplayservice)
set(CPACK_PACKAGE_VENDOR "QXMediaPlayService")
set(CPACK_PACKAGE_CONTACT "QXMediaPlayService developers <qxmps@localhost>")
# Each component's description below brings its own summary line.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The configuration file's absolute /etc path lands in the package, not on this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_COMPONENTS_ALL Runtime Development Host Client)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(QX_DEB_RUNTIME libqxmediaplayservice${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QX_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
  "libc6, libstdc++6, libgcc-s1, libgoogle-glog0v6, libnl-3-200, libnl-route-3-200, libnl-genl-3-200, libudev1, libavahi-client3")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "QXMediaPlayService shared libraries\nThe library that a display's host process loads to run one session per mobile\nclient, with the system layer below it, and libqxmp-client, the client side of\nthe host's protocol for apps.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libqxmediaplayservice-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "QXMediaPlayService development files\nHeaders, the CMake package QXMediaPlayService (targets QX::MediaPlayService\nand QX::Platform) and the pkg-config file qxmediaplayservice; for the client\nlibrary its headers, the CMake package QXClient (target QX::Client) and the\npkg-config file qxmp-client.")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME qxmp-host)
set(CPACK_COMPONENT_HOST_DEPENDS Runtime)
# The host announces itself through avahi-daemon (libavahi-client), and serves without it.
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "adduser, libavahi-client3")
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "avahi-daemon")
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/deb/conffiles;${PROJECT_SOURCE_DIR}/packaging/deb/postinst;${PROJECT_SOURCE_DIR}/packaging/deb/prerm;${PROJECT_SOURCE_DIR}/packaging/deb/postrm")
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_HOST_DESCRIPTION
  "QXMediaPlayService host service for a display\nqxmp-host accepts the mobile clients' connections and runs one session per\nclient. The package brings its systemd unit qxmp-host.service, its\nconfiguration file /etc/qxmp-host/qxmp-host.conf and a udev rule that gives\nthe service's group access to the display board's hidraw nodes.")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME qxmp-client)
set(CPACK_COMPONENT_CLIENT_DEPENDS Runtime)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
  "QXMediaPlayService command-line client\nqxmp-client plays a mobile client against qxmp-host: handshake, network\ninformation, other protocol messages.")

include(CPack)
