# Cross-building the Windows programs with Debian's mingw-w64 (posix threads: the plain driver has
# no std::thread in GCC 12). The libraries that Debian does not ship for Windows come from
# scripts/lib/windows-deps.sh; pass their prefix as KESTRUM_WINDOWS_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESTRUM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRUM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUM_MINGW_TRIPLE}-windres)

# Try-compile projects read this file again; they see the prefix only through this list.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUM_WINDOWS_DEPS)
if(NOT KESTRUM_WINDOWS_DEPS AND DEFINED ENV{KESTRUM_WINDOWS_DEPS})
  set(KESTRUM_WINDOWS_DEPS "$ENV{KESTRUM_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUM_MINGW_TRIPLE} ${KESTRUM_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and build steps run the programs under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
