# Installation.
#
# Components (the Debian packages of debian/ hold the same parts on Linux):
#   Runtime      Linux: libQXMediaPlayService, libQXPlatform and libqxmp-client, with their
#                sonames.
#                Windows: every DLL a host needs at run time: QXMediaPlayService, QXPlatform,
#                the outside libraries' DLLs (QXUtils, QXJMMessage, the AirPlay and
#                stream-play services), the cross-built glog and the compiler's runtime
#                (libstdc++, libgcc_s_seh, libwinpthread), in bin/
#   Development  the public headers (qx_public_headers), the CMake package QXMediaPlayService
#                with its QX:: targets, qxmediaplayservice.pc, the .so links (Windows: the
#                import libraries, and the toolchain file the libraries were built with);
#                the client library's headers (include/qxmp-client), its CMake package
#                QXClient (QX::Client) and qxmp-client.pc
#   Host         qxmp-host (Linux: with its systemd unit, its configuration file, the udev
#                rule that lets its group reach the board's hidraw nodes), the demo scenarios
#   Client       qxmp-client
#
# An SDK goes into any prefix: cmake --install BUILD --prefix DIR --component Runtime (and
# Development). On Linux the Host component writes /etc/qxmp-host; it is meant for the
# package. On Windows, cpack -G ZIP in the windows build makes the SDK archive: Runtime and
# Development in one folder (docs/embedding.md).

include(CMakePackageConfigHelpers)

set(QX_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/QXMediaPlayService")

install(TARGETS QXMediaPlayService Platform
  EXPORT QXMediaPlayServiceTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
          NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
install(EXPORT QXMediaPlayServiceTargets
  NAMESPACE QX::
  DESTINATION "${QX_CMAKE_PACKAGE_DIR}"
  COMPONENT Development)

if(WIN32)
  # The outside libraries are DLLs here (static and inside the shared library on Linux); the
  # installed QX::MediaPlayService names their import libraries (src/CMakeLists.txt).
  install(TARGETS QXUtils QXJMMessage QXMediaAirPlayService QXMediaStreamPlayService
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
  # The DLLs that the build copied beside its programs (QXWindows.cmake): glog and the
  # compiler's runtime, which a host must use as they are (docs/embedding.md).
  install(FILES ${QX_WINDOWS_RUNTIME_DLLS}
    DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
  install(FILES cmake/mingw-w64-x86_64.cmake
    DESTINATION "${QX_CMAKE_PACKAGE_DIR}" COMPONENT Development)
  # The package's QXMediaPlayService_RUNTIME_DLLS: the Runtime component's DLLs by name.
  set(QX_RUNTIME_DLL_NAMES QXMediaPlayService.dll QXPlatform.dll QXUtils.dll QXJMMessage.dll
      QXMediaAirPlayService.dll QXMediaStreamPlayService.dll)
  foreach(dll ${QX_WINDOWS_RUNTIME_DLLS})
    get_filename_component(name "${dll}" NAME)
    list(APPEND QX_RUNTIME_DLL_NAMES "${name}")
  endforeach()
endif()

configure_package_config_file(cmake/QXMediaPlayServiceConfig.cmake.in
  "${PROJECT_BINARY_DIR}/QXMediaPlayServiceConfig.cmake"
  INSTALL_DESTINATION "${QX_CMAKE_PACKAGE_DIR}"
  PATH_VARS CMAKE_INSTALL_BINDIR)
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
if(WIN32)
  set(QX_PC_LIBS "-lQXMediaPlayService -lQXPlatform -lQXUtils -lQXJMMessage -lQXMediaAirPlayService -lQXMediaStreamPlayService -lws2_32")
else()
  set(QX_PC_LIBS "-lQXMediaPlayService -lQXPlatform")
endif()
configure_file(cmake/qxmediaplayservice.pc.in "${PROJECT_BINARY_DIR}/qxmediaplayservice.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/qxmediaplayservice.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT Development)

# The client library: its own CMake package and .pc, its headers under include/qxmp-client
# (installed by src/client).
set(QX_CLIENT_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/QXClient")
install(TARGETS QXClient
  EXPORT QXClientTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
          NAMELINK_COMPONENT Development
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
install(TARGETS qxmp-host RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Host)
install(FILES scenarios/demo.json scenarios/unplug-replug.json
  DESTINATION "${CMAKE_INSTALL_DATADIR}/qxmp-host/scenarios" COMPONENT Host)
install(FILES docs/running.md docs/scenario.md
  DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/qxmp-host" COMPONENT Host)
install(TARGETS qxmp-client RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Client)
install(FILES docs/protocol.md
  DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/qxmp-client" COMPONENT Client)
if(WIN32)
  include(cmake/QXSdkArchive.cmake)
else()
  # The files of the service that only a Linux system has.
  install(FILES packaging/qxmp-host.service
    DESTINATION lib/systemd/system COMPONENT Host)
  install(FILES packaging/70-qxmp-host.rules
    DESTINATION lib/udev/rules.d COMPONENT Host)
  install(FILES packaging/qxmp-host.conf DESTINATION /etc/qxmp-host COMPONENT Host)
endif()
