# The Windows build (cmake/mingw-w64-x86_64.cmake): the libraries become DLLs, glog and
# GoogleTest come from the cross-built Debian sources under QX_WINDOWS_DEPS
# (scripts/setup-deps windows), and every program and DLL lands in one folder with the C++
# runtime DLLs beside them, so Wine finds all of them there.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
# Our DLLs are named as the host expects them (QXUtils.dll, not libQXUtils.dll).
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")
# Windows 7 and later: the IP helper, WLAN and SetupAPI calls the library makes.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)

find_package(glog 0.6 REQUIRED CONFIG)
# The targets the rest of the tree names; on Windows glog is the cross-built one and the
# Linux-only libraries (libnl, libudev) are empty.
add_library(PkgConfig::GLOG INTERFACE IMPORTED)
set_target_properties(PkgConfig::GLOG PROPERTIES INTERFACE_LINK_LIBRARIES glog::glog)
add_library(PkgConfig::LIBNL INTERFACE IMPORTED)
add_library(PkgConfig::LIBUDEV INTERFACE IMPORTED)

# The C++ runtime DLLs of the compiler and glog's DLL, beside the programs; the Runtime
# component installs them with the library's own (QX_WINDOWS_RUNTIME_DLLS).
set(QX_WINDOWS_RUNTIME_DLLS)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${dll}: a host could not run")
  endif()
  list(APPEND QX_WINDOWS_RUNTIME_DLLS "${path}")
endforeach()
get_target_property(QX_GLOG_DLL glog::glog IMPORTED_LOCATION_RELEASE)
if(NOT QX_GLOG_DLL)
  get_target_property(QX_GLOG_DLL glog::glog IMPORTED_LOCATION_NOCONFIG)
endif()
if(NOT EXISTS "${QX_GLOG_DLL}")
  message(FATAL_ERROR "no DLL of the cross-built glog (${QX_GLOG_DLL})")
endif()
list(APPEND QX_WINDOWS_RUNTIME_DLLS "${QX_GLOG_DLL}")
file(COPY ${QX_WINDOWS_RUNTIME_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
