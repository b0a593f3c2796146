# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model, so
# std::thread and std::mutex are there). The Windows headers and import libraries are the
# ones that come with the mingw-w64 packages. Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QX_MINGW_TRIPLE}-windres)

# The cross-built glog and GoogleTest live under QX_WINDOWS_DEPS (scripts/setup-deps).
# Packages are looked for only in Windows trees: the mingw-w64 one, QX_WINDOWS_DEPS and
# the prefixes of CMAKE_PREFIX_PATH (an unpacked SDK archive, say), never in the build
# machine's own /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${QX_MINGW_TRIPLE})
if(QX_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QX_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${QX_WINDOWS_DEPS})
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  file(TO_CMAKE_PATH "$ENV{CMAKE_PREFIX_PATH}" QX_ENV_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QX_ENV_PREFIX_PATH})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# gtest_discover_tests and ctest start the .exe files through Wine.
find_program(QX_WINE NAMES wine wine64)
if(QX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QX_WINE})
endif()

# The C++ runtime stays shared (libstdc++-6, libgcc_s_seh-1, libwinpthread-1): one copy
# for every DLL of the process, as objects cross DLL boundaries. QXWindows.cmake copies
# those DLLs beside the programs.
