# Installation.
#
# Components (the Debian packages of debian/ hold the same parts):
#   Runtime      libQXMediaPlayService and libQXPlatform, with their sonames
#   Development  the public headers (qx_public_headers), the CMake package QXMediaPlayService
#                with its QX:: targets, qxmediaplayservice.pc, the .so links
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
