# Shared build habits: warnings, sanitizer presets, the test helper and the public headers.

add_compile_options(-Wall -Wextra)

# The utility, message, AirPlay and stream-play libraries: DLLs on Windows (each exporting
# all it defines, as the outside libraries the host installs beside the library do),
# static libraries on Linux.
if(WIN32)
  set(QX_OUTSIDE_LIBRARY_KIND SHARED)
else()
  set(QX_OUTSIDE_LIBRARY_KIND STATIC)
endif()

include(GNUInstallDirs)

# Where installed headers go: they keep their paths under src/, so an installed host writes
# #include "session/QXMediaPlaySession.h" just as the project's own code does.
set(QX_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/QXMediaPlayService")
set(QX_CLIENT_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/qxmp-client")

# The one version: CMake's project version, for the programs, the handshake text, the
# announcement and the packages alike, and for hosts in the installed header
# QXMediaPlayServiceVersion.h. Platform, which everything links, carries its folder.
set(QX_GENERATED_INCLUDEDIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/cmake/QXMediaPlayServiceVersion.h.in"
  "${QX_GENERATED_INCLUDEDIR}/QXMediaPlayServiceVersion.h" @ONLY)
install(FILES "${QX_GENERATED_INCLUDEDIR}/QXMediaPlayServiceVersion.h"
  DESTINATION "${QX_INSTALL_INCLUDEDIR}" COMPONENT Development)

# The headers that a host needs from `target`, as paths under src/: installed with the
# development files. Each target names its own, so a target that moves takes its list along.
# Only what a host's code can reach belongs here; every other header stays internal.
function(qx_public_headers target)
  foreach(header ${ARGN})
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/src/${header}")
      message(FATAL_ERROR "qx_public_headers(${target}): no src/${header}")
    endif()
    get_filename_component(dir "${header}" DIRECTORY)
    install(FILES "${PROJECT_SOURCE_DIR}/src/${header}"
            DESTINATION "${QX_INSTALL_INCLUDEDIR}/${dir}"
            COMPONENT Development)
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY QX_PUBLIC_HEADERS ${ARGN})
endfunction()

# One GoogleTest program per folder of tests/; every test case becomes a ctest entry
# carrying the folder's label. A test that cannot run here (no namespace, no device)
# calls GTEST_SKIP() and is reported as skipped.
function(qx_add_gtest name label)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(CMAKE_CROSSCOMPILING)
    # Listed when ctest runs (under Wine, in the prefix the test script prepared), not at
    # build time.
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${name} ${discovery}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT}
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

# A library of the given sources (static on Linux, a DLL on Windows), src/ its include root.
function(qx_static_library name)
  add_library(${name} ${QX_OUTSIDE_LIBRARY_KIND} ${ARGN})
  if(WIN32)
    set_target_properties(${name} PROPERTIES WINDOWS_EXPORT_ALL_SYMBOLS ON)
  endif()
endfunction()
