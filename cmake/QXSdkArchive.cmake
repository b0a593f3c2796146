# The Windows SDK archive: cpack -G ZIP in the windows build (cpack --config
# BUILD/CPackConfig.cmake) writes QXMediaPlayService-VERSION-win64.zip with the Runtime and
# Development components in one folder: bin/ the DLLs, lib/ the import libraries and the CMake
# package, include/ the headers (docs/embedding.md).
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME QXMediaPlayService)
set(CPACK_PACKAGE_VENDOR "QXMediaPlayService")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_ARCHIVE_FILE_NAME "QXMediaPlayService-${PROJECT_VERSION}-win64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)
